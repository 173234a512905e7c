/*
 * Builds the bodies of the diagnostics pages as strings and parses two kinds of request text.
 * TasksPage, ThreadsPage and WaitsPage each take a snapshot first and format that copy, so the
 * count at the head of a list matches its rows. SymbolAnswer skips words it cannot parse or name,
 * while ParseSeconds turns bad input into an error. Nothing here is kept from one call to the
 * next.
 */
#include "platform/diag/pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/diag/lock_stats.h"
#include "platform/diag/profiles.h"
#include "platform/diag/symbolizer.h"
#include "platform/diag/tasks.h"
#include "platform/diag/threads.h"

namespace diag {
namespace {

struct ProfileEntry {
  const char* name;
  const char* what;
};

constexpr ProfileEntry kProfiles[] = {
    {"allocs", "past memory allocations: the stacks that made the heap grow over the life of the process (tcmalloc)"},
    {"block", "blocking on synchronisation: how long tasks waited, per camera and lock or wait site"},
    {"cmdline", "the command line of the process, arguments separated by NUL"},
    {"goroutine",
     "the stacks of all current tasks: every task of the recorder with its camera, state and since when; "
     "?debug=2 adds the native stack of every thread"},
    {"heap", "the live heap: a sample of the allocations in use now (tcmalloc)"},
    {"mallocstats",
     "the allocator's own figures: bytes in use, the heap taken from the system, free pages, caches and pages "
     "given back, then its statistics per size class (tcmalloc)"},
    {"mutex", "holders of contended locks: contention per camera and lock, and who holds each lock now"},
    {"profile", "a CPU profile of the whole process over ?seconds=N (default 30), for google-pprof"},
    {"symbol", "the names of the program's functions at given addresses, as google-pprof asks for them"},
    {"threadcreate", "creation of operating-system threads: the threads of the process and their names"},
    {"trace", "the recorder's own events over ?seconds=N (default 1) as Chrome trace-event JSON (Perfetto)"},
};

std::string TimeText(base::WallTime t) {
  std::tm tm = base::LocalTime(t);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025/01.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A duration rounded to milliseconds, as an operator reads it.
std::string Rounded(std::chrono::nanoseconds d) {
  // TasksPage passes differences of wall-clock times, which go negative when the clock is set back
  // between the two readings.
  if (d < std::chrono::nanoseconds(0)) d = std::chrono::nanoseconds(0);
  // The cast drops the fraction: 1,999,999 ns becomes 1 ms. Shorter durations such as 999,999 ns
  // keep their full precision, so a brief wait does not show as zero.
  if (d >= std::chrono::milliseconds(1)) d = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return base::DurationString(d);
}

std::string CameraTitle(const std::string& camera) {
  return camera.empty() ? std::string("process") : "camera " + camera;
}

}  // namespace

std::string IndexPage() {
  std::string out =
      "<!DOCTYPE html>\n<html><head><title>/debug/pprof/</title></head><body>\n"
      "<h1>/debug/pprof/</h1>\n<p>Profiles of this recorder. CPU and heap profiles are read by google-pprof, "
      "e.g. <code>google-pprof --text http://127.0.0.1:6060/debug/pprof/profile</code>; the trace opens in "
      "Perfetto or chrome://tracing.</p>\n<table>\n";
  // Names and texts go into the HTML unescaped, so an entry of kProfiles must be valid HTML as it
  // stands. The name also serves as the last part of the link's path.
  for (const auto& p : kProfiles) {
    out += fmt::format("<tr><td><a href=\"/debug/pprof/{0}\">{0}</a></td><td>{1}</td></tr>\n", p.name, p.what);
  }
  out += "</table>\n";
  if (!RunsOnTcmalloc()) out += "<p>This process does not allocate through tcmalloc: heap and allocs are off.</p>\n";
  out += "</body></html>\n";
  return out;
}

std::string TasksPage(bool with_stacks) {
  std::vector<TaskInfo> tasks = Tasks::Snapshot();
  base::WallTime now = base::Now();
  std::string out = fmt::format("tasks: {}\n", tasks.size());
  // Points at the camera of the last heading, inside tasks, which must not change during the loop.
  // Null at first, so that even a task with an empty camera id gets a heading. A heading is
  // written at each change of camera, so a camera has a single one only if its tasks are adjacent
  // in the snapshot.
  const std::string* camera = nullptr;
  for (const TaskInfo& t : tasks) {
    if (camera == nullptr || *camera != t.camera) {
      out += "\n" + CameraTitle(t.camera) + "\n";
      camera = &t.camera;
    }
    out += fmt::format("  {:<28} {:<32} since {} ({}), started {}\n", t.name, "\"" + t.state + "\"", TimeText(t.since),
                       Rounded(now - t.since), TimeText(t.started));
  }
  if (with_stacks) {
    // Collected after the task list, so a stack can show a later moment than the task states
    // printed above it.
    std::vector<ThreadStack> stacks = AllThreadStacks();
    out += fmt::format("\nthreads: {}\n", stacks.size());
    for (const ThreadStack& s : stacks) {
      out += fmt::format("\nthread {} \"{}\" state {}\n", s.thread.tid, s.thread.name, s.thread.state);
      if (!s.answered) {
        out += "    (no stack: the thread did not answer in time, or blocks the signal that asks for it)\n";
        continue;
      }
      for (size_t i = 0; i < s.frames.size(); ++i) {
        // The width of 18 includes the 0x, so an address shows 16 digits, as in
        // 0x00000000004005d0.
        out += fmt::format("    #{:<2} {:#018x} {}\n", i, s.frames[i], DescribeAddress(s.frames[i]));
      }
    }
  }
  return out;
}

std::string ThreadsPage() {
  std::vector<ThreadInfo> threads = ListThreads();
  std::string out = fmt::format("threads: {}\n\n", threads.size());
  for (const ThreadInfo& t : threads)
    out += fmt::format("thread {:<8} {:<18} state {}\n", t.tid, "\"" + t.name + "\"", t.state);
  return out;
}

std::string WaitsPage(bool locks_only) {
  // Arrives ordered by camera, then name. The stable sort below keeps that order among sites with
  // equal total wait, such as those where no task has waited yet.
  std::vector<LockStats::SiteInfo> sites = LockStats::Snapshot();
  if (locks_only) {
    // Done before the count is printed, so that the "sites:" line gives the number of rows shown.
    std::erase_if(sites, [](const LockStats::SiteInfo& s) { return s.kind != WaitKind::kLock; });
  }
  // The worst first: most time spent waiting.
  std::stable_sort(sites.begin(), sites.end(),
                   [](const auto& a, const auto& b) { return a.counters.total_wait > b.counters.total_wait; });
  std::string out = locks_only ? "lock contention per camera and lock\n" : "waits per camera and site\n";
  out += fmt::format("sites: {}\n\n", sites.size());
  out += fmt::format("{:<24} {:<20} {:>12} {:>10} {:>12} {:>10} {:>8}  {}\n", "camera", "site", "acquisitions",
                     "contended", "total wait", "longest", "waiting", "held");
  for (const auto& s : sites) {
    const auto& c = s.counters;
    std::string held = "-";
    // The thread's name is looked up now, after the counters were copied, so the thread may have
    // released the lock in the meantime.
    if (c.holder_tid != 0) {
      held = fmt::format("for {} by thread {} \"{}\"", Rounded(c.held), c.holder_tid, ThreadName(c.holder_tid));
    }
    out += fmt::format("{:<24} {:<20} {:>12} {:>10} {:>12} {:>10} {:>8}  {}\n",
                       s.camera.empty() ? std::string("(process)") : s.camera,
                       s.name + (s.kind == WaitKind::kLock ? "" : " (wait)"), c.acquisitions, c.contended,
                       Rounded(c.total_wait), Rounded(c.longest_wait), c.waiting, held);
  }
  return out;
}

std::string SymbolAnswer(std::string_view body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    size_t end = body.find_first_of("+ \t\r\n", i);
    if (end == std::string_view::npos) end = body.size();
    std::string_view word = body.substr(i, end - i);
    // Steps over the separator. After the last word end is body.size(), so i passes the size and
    // the loop stops. Two separators in a row give an empty word, which is skipped below.
    i = end + 1;
    // from_chars takes no 0x prefix in base 16, so it is cut off here. A bare "0x" stays whole:
    // the parse reads the 0, stops at the x and the word is dropped below.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.remove_prefix(2);
    uintptr_t address = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    // The whole word has to be a hexadecimal number that fits uintptr_t: "4005d0" passes, "4005g0"
    // stops at the g, and too many digits set ec. A bad word costs only its own line, not the rest
    // of the answer.
    if (word.empty() || ec != std::errc() || ptr != word.data() + word.size()) continue;
    Symbol sym = Symbolize(address);
    if (sym.name.empty()) continue;
    // Prints the parsed number, not the word as sent: "0x004005d0" comes back as 0x4005d0.
    out += fmt::format("{:#x} {}\n", address, sym.name);
  }
  return out;
}

SecondsParam ParseSeconds(std::string_view value, std::chrono::milliseconds fallback) {
  // Tested before parsing, since from_chars reports an empty text as an error. The fallback is
  // returned as given, without the range check.
  if (value.empty()) return {fallback, {}};
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The comparison of ptr rejects trailing text such as "5s", and isfinite rejects "inf" and
  // "nan", which from_chars accepts. The upper bound also keeps the product below at 3,600,000 or
  // less, well within int64_t.
  if (ec != std::errc() || ptr != value.data() + value.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 3600) {
    return {
        {},
        base::Error::Format("bad seconds {:?}: want a number of seconds above 0 and at most 3600", std::string(value))};
  }
  auto ms = static_cast<int64_t>(std::llround(seconds * 1000));
  // 1.5 gives 1500 ms. 0.0004 would round to 0 ms and is raised to 1 ms, so an accepted value does
  // not turn into a zero duration.
  return {std::chrono::milliseconds(std::max<int64_t>(ms, 1)), {}};
}

}  // namespace diag
