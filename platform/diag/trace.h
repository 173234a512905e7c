#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace diag {

// A named integer that travels with a trace event. The name must be a
// string literal (or live as long as the process): events keep the pointer.
struct TraceArg {
  const char* name = nullptr;
  int64_t value = 0;
};

// Names of the events the recorder emits. Any other literal works too.
inline constexpr const char* kTracePacket = "packet received";          // args: media, bytes
inline constexpr const char* kTraceAccessUnit = "access unit written";  // args: pts, bytes
inline constexpr const char* kTraceRotation = "rotation";               // a span; arg: segment
inline constexpr const char* kTracePlaylistPass = "playlist pass";      // a span; arg: segments

// The recorder's own event trace, collected while /debug/pprof/trace runs
// and served as Chrome trace-event JSON (Perfetto, chrome://tracing). Each
// camera is one track. When no trace runs, an event costs one relaxed
// atomic load; while one runs, events go into a bounded buffer, and when
// it is full the trace stops collecting (the document then says how many
// events found it full: "dropped_events").
class Trace {
 public:
  // The track of a camera ("" for the process); interned, so look it up
  // once per session. camera must not hold a password.
  static uint32_t Track(std::string_view camera);

  static bool On() noexcept { return on_.load(std::memory_order_relaxed); }

  // A point in time.
  static void Instant(uint32_t track, const char* name, TraceArg a = {}, TraceArg b = {}) noexcept {
    if (On()) Emit(track, name, kInstant, NowNs(), 0, a, b);
  }
  // Something that started at start_ns (NowNs) and ends now.
  static void Complete(uint32_t track, const char* name, int64_t start_ns, TraceArg a = {}, TraceArg b = {}) noexcept {
    if (On()) {
      int64_t now = NowNs();
      Emit(track, name, kComplete, start_ns, now - start_ns, a, b);
    }
  }

  // The trace's clock: steady nanoseconds.
  static int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Collection, for the listener and for tests. Begin returns false when a
  // trace is already being collected. End stops collecting, waits for
  // events being written and returns the JSON document.
  static bool Begin(size_t capacity = kDefaultCapacity);
  static std::string End();

  static constexpr size_t kDefaultCapacity = size_t{1} << 18;

  enum Phase : uint8_t { kInstant, kComplete };

 private:
  static void Emit(uint32_t track, const char* name, Phase phase, int64_t ts, int64_t dur, TraceArg a,
                   TraceArg b) noexcept;
  inline static std::atomic<bool> on_{false};
};

// Emits a complete event for its own lifetime, when a trace ran at its start.
class TraceSpan {
 public:
  TraceSpan(uint32_t track, const char* name, TraceArg a = {}) : track_(track), name_(name), a_(a) {
    if (Trace::On()) start_ = Trace::NowNs();
  }
  ~TraceSpan() {
    if (start_ != 0) Trace::Complete(track_, name_, start_, a_, b_);
  }
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;
  // An argument known only at the end, such as the number of segments.
  void SetArg(TraceArg b) { b_ = b; }

 private:
  uint32_t track_;
  const char* name_;
  TraceArg a_, b_;
  int64_t start_ = 0;
};

}  // namespace diag
