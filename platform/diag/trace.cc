#include "platform/diag/trace.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/diag/redact.h"

namespace diag {
namespace {

struct Event {
  int64_t ts;
  int64_t dur;
  const char* name;
  TraceArg a, b;
  uint32_t track;
  Trace::Phase phase;
};

// The buffer of the trace being collected. Writers claim a slot with one
// fetch_add; the collector reads only after every writer that saw the
// trace on has left (active == 0), so no slot is read half-written and
// the buffer is freed only when nobody can touch it.
struct Collection {
  std::mutex mu;  // serialises Begin/End
  bool running = false;
  std::atomic<Event*> events{nullptr};
  size_t capacity = 0;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<int> active{0};
  int64_t start_ns = 0;
  std::unique_ptr<Event[]> storage;
};

Collection& Coll() {
  static auto* c = new Collection();
  return *c;
}

struct Tracks {
  std::mutex mu;
  std::vector<std::string> names{std::string()};  // track 0 is the process
};

Tracks& TrackTable() {
  static auto* t = new Tracks();
  return *t;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Microseconds with the nanoseconds kept, as the trace-event format wants.
void AppendMicros(std::string& out, int64_t ns) {
  if (ns < 0) {
    out.push_back('-');
    ns = -ns;
  }
  fmt::format_to(std::back_inserter(out), "{}.{:03d}", ns / 1000, ns % 1000);
}

}  // namespace

uint32_t Trace::Track(std::string_view camera) {
  Tracks& t = TrackTable();
  std::lock_guard lock(t.mu);
  for (size_t i = 0; i < t.names.size(); ++i) {
    if (t.names[i] == camera) return static_cast<uint32_t>(i);
  }
  t.names.emplace_back(camera);
  return static_cast<uint32_t>(t.names.size() - 1);
}

void Trace::Emit(uint32_t track, const char* name, Phase phase, int64_t ts, int64_t dur, TraceArg a,
                 TraceArg b) noexcept {
  Collection& c = Coll();
  // Sequentially consistent with End's store of on_ = false and its read
  // of active: either End sees this writer, or this writer sees the end.
  c.active.fetch_add(1, std::memory_order_seq_cst);
  if (on_.load(std::memory_order_seq_cst)) {
    Event* events = c.events.load(std::memory_order_acquire);
    size_t i = c.next.fetch_add(1, std::memory_order_relaxed);
    if (events != nullptr && i < c.capacity) {
      events[i] = Event{ts, dur, name, a, b, track, phase};
    } else {
      // The buffer is full: the trace ends here, and later events cost
      // the one load of on_ again instead of these shared counters.
      c.dropped.fetch_add(1, std::memory_order_relaxed);
      on_.store(false, std::memory_order_relaxed);
    }
  }
  c.active.fetch_sub(1, std::memory_order_release);
}

bool Trace::Begin(size_t capacity) {
  Collection& c = Coll();
  std::lock_guard lock(c.mu);
  if (c.running) return false;
  c.running = true;
  // Zeroed here, so that the pages are touched by the listener and not by
  // the first recording task that writes an event into each of them.
  c.storage = std::make_unique<Event[]>(capacity);
  c.capacity = capacity;
  c.next.store(0, std::memory_order_relaxed);
  c.dropped.store(0, std::memory_order_relaxed);
  c.start_ns = NowNs();
  c.events.store(c.storage.get(), std::memory_order_release);
  on_.store(true, std::memory_order_seq_cst);
  return true;
}

std::string Trace::End() {
  Collection& c = Coll();
  std::lock_guard lock(c.mu);
  if (!c.running) return {};
  on_.store(false, std::memory_order_seq_cst);
  while (c.active.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  c.events.store(nullptr, std::memory_order_relaxed);
  size_t count = std::min(c.next.load(std::memory_order_relaxed), c.capacity);
  uint64_t dropped = c.dropped.load(std::memory_order_relaxed);

  std::vector<std::string> tracks;
  {
    std::lock_guard tlock(TrackTable().mu);
    tracks = TrackTable().names;
  }
  std::string out;
  out.reserve(count * 128 + 256);
  out += "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
  out += R"({"name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"kestrelvault-writer"}})";
  for (size_t i = 0; i < tracks.size(); ++i) {
    out += ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":";
    fmt::format_to(std::back_inserter(out), "{},\"args\":{{\"name\":", i);
    AppendJsonString(out, i == 0 ? std::string("process") : "camera " + RedactPasswords(tracks[i]));
    out += "}}";
  }
  for (size_t i = 0; i < count; ++i) {
    const Event& e = c.storage[i];
    out += ",\n{\"name\":";
    AppendJsonString(out, e.name != nullptr ? e.name : "");
    out += ",\"cat\":\"recorder\",\"ph\":";
    out += e.phase == kComplete ? "\"X\"" : "\"i\",\"s\":\"t\"";
    out += ",\"ts\":";
    AppendMicros(out, e.ts - c.start_ns);
    if (e.phase == kComplete) {
      out += ",\"dur\":";
      AppendMicros(out, e.dur);
    }
    fmt::format_to(std::back_inserter(out), ",\"pid\":1,\"tid\":{}", e.track < tracks.size() ? e.track : 0);
    out += ",\"args\":{";
    bool first = true;
    for (const TraceArg* arg : {&e.a, &e.b}) {
      if (arg->name == nullptr) continue;
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, arg->name);
      fmt::format_to(std::back_inserter(out), ":{}", arg->value);
    }
    out += "}}";
  }
  fmt::format_to(std::back_inserter(out), "\n],\"otherData\":{{\"events\":\"{}\",\"dropped_events\":\"{}\"}}}}\n",
                 count, dropped);
  c.storage.reset();
  c.capacity = 0;
  c.running = false;
  return out;
}

}  // namespace diag
