// The registries the recorder reports into, and what the listener makes of
// them: the trace as JSON that a JSON reader accepts, task states, and the
// scrubbing of passwords.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/diag/listener.h"
#include "platform/diag/pages.h"
#include "platform/diag/redact.h"
#include "platform/diag/symbolizer.h"
#include "platform/diag/tasks.h"
#include "platform/diag/trace.h"
#include "tests/platform/diag/http_client.h"
#include "tests/support/support.h"

namespace diag {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ShellQuote;

TEST(DiagRedact, MasksUserInformation) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"rtsp://admin:s3cret@192.0.2.1/Streaming/101", "rtsp://admin:***@192.0.2.1/Streaming/101"},
      {"rtsps://admin:s3cret@cam.example:322/live", "rtsps://admin:***@cam.example:322/live"},
      // The camera id of a URL without a path is the authority itself.
      {"camera admin:s3cret@192.0.2.1 state", "camera admin:***@192.0.2.1 state"},
      // An unescaped '@' or ':' in the password: the host follows the last '@'.
      {"rtsp://u:p@ss:w@rd@192.0.2.1/x", "rtsp://u:***@192.0.2.1/x"},
      {"\"rtsp://u:pw@h/a\",\"rtsp://v:qq@h/b\"", "\"rtsp://u:***@h/a\",\"rtsp://v:***@h/b\""},
      // Nothing to mask: no password, or no user information.
      // Credentials in a query, of a URL or of a camera id cut from one.
      {"rtsp://192.0.2.1/live?user=a&password=s3cret", "rtsp://192.0.2.1/live?user=a&password=xxxxx"},
      {"camera live?token=t0k3n state", "camera live?token=xxxxx state"},
      {"rtsp://admin@192.0.2.1/live", "rtsp://admin@192.0.2.1/live"},
      {"rtsp://192.0.2.1:554/live", "rtsp://192.0.2.1:554/live"},
      {"since 2024/05/01 12:00:00 (1m0s)", "since 2024/05/01 12:00:00 (1m0s)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactPasswords(c.in), c.out) << c.in;
}

TEST(DiagTasks, KeepTheTimeAStateBeganUntilItChanges) {
  base::FakeClock clock(base::WallTime(std::chrono::seconds(1'700'000'000)));
  base::SetClockForTesting(&clock);
  auto find = [](const std::string& name) {
    for (auto& t : Tasks::Snapshot()) {
      if (t.name == name) return t;
    }
    return TaskInfo{};
  };
  {
    Task task = Tasks::Register("cam-state", "receive loop video", "reading");
    auto started = clock.Now();
    clock.Advance(std::chrono::seconds(5));
    task.SetState("reading");  // the same state: since stays
    EXPECT_EQ(find("receive loop video").since, started);
    task.SetState("waiting for packets");
    EXPECT_EQ(find("receive loop video").since, clock.Now());
    EXPECT_EQ(find("receive loop video").started, started);
    EXPECT_EQ(find("receive loop video").state, "waiting for packets");

    Task moved = std::move(task);
    moved.SetState("moved");
    EXPECT_EQ(find("receive loop video").state, "moved");
  }
  EXPECT_EQ(find("receive loop video").name, "");
  base::SetClockForTesting(nullptr);
}

static int StaticFunctionOfTheProgram(int n) {
  volatile int sum = 0;
  for (int i = 0; i < n; ++i) sum = sum + i;
  return sum;
}

TEST(DiagSymbolizer, NamesTheProgramsOwnStaticFunctions) {
  // A static function is in the program's symbol table only, not in the
  // dynamic one that dladdr reads.
  auto address = reinterpret_cast<uintptr_t>(&StaticFunctionOfTheProgram);
  EXPECT_EQ(DescribeAddress(address + 4), "diag::(anonymous namespace)::StaticFunctionOfTheProgram(int)+0x4");
  EXPECT_THAT(DescribeAddress(reinterpret_cast<uintptr_t>(&::write)), HasSubstr("write"));
  EXPECT_GT(ProgramSymbolCount(), 100u);
}

TEST(DiagSymbolizer, AnswersOnlyForWhatIsAnAddress) {
  // The body of a symbol lookup comes from whoever connects; nothing in it
  // may do more than give no line.
  for (const char* body : {"", "+", "++++", "0x", "0X", "x12", "0xZZ", "0x-1", "0x12g4", "0x1ffffffffffffffffffff",
                           "0x0", "0x1", "\n\n", "0x+0x"}) {
    EXPECT_EQ(SymbolAnswer(body), "") << body;
  }
  auto address = reinterpret_cast<uintptr_t>(&StaticFunctionOfTheProgram);
  EXPECT_EQ(SymbolAnswer(fmt::format("junk {:#X}\n", address)),
            fmt::format("{:#x} diag::(anonymous namespace)::StaticFunctionOfTheProgram(int)\n", address));
}

// Checks the JSON with Python's own reader and prints what it found:
// the tracks, and the count of each event name per track name.
constexpr const char* kTraceSummary = R"(
import json, sys, collections
doc = json.load(open(sys.argv[1]))
names = {e["tid"]: e["args"]["name"] for e in doc["traceEvents"] if e["ph"] == "M" and e["name"] == "thread_name"}
counts = collections.Counter()
for e in doc["traceEvents"]:
    if e["ph"] in ("i", "X"):
        assert isinstance(e["ts"], (int, float)) and e["pid"] == 1
        if e["ph"] == "X":
            assert e["dur"] >= 0
        counts[(names[e["tid"]], e["name"])] += 1
for (track, name), n in sorted(counts.items()):
    print(f"{track}|{name}|{n}")
print("dropped", doc["otherData"]["dropped_events"])
)";

std::string Summarize(const std::string& json) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.path() / "trace.json", json);
  testsupport::WriteFile(tmp.path() / "summary.py", kTraceSummary);
  auto r = testsupport::Run("/usr/bin/python3 " + ShellQuote((tmp.path() / "summary.py").string()) + " " +
                            ShellQuote((tmp.path() / "trace.json").string()));
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

TEST(DiagTrace, ServesTheRecordersEventsAsTraceEventJson) {
  auto listener = StartListener(0);
  ASSERT_NE(listener->Port(), 0);
  uint32_t yard = Trace::Track("cam-yard");
  uint32_t gate = Trace::Track("admin:pw@cam-gate");
  EXPECT_EQ(Trace::Track("cam-yard"), yard);
  Trace::Instant(yard, kTraceAccessUnit, {"pts", 1});  // before the trace: not kept

  auto trace =
      std::async(std::launch::async, [&] { return diagtest::Get(listener->Port(), "/debug/pprof/trace?seconds=0.5"); });
  while (!Trace::On()) std::this_thread::yield();
  EXPECT_EQ(diagtest::Get(listener->Port(), "/debug/pprof/trace?seconds=0.1").status, 409);
  std::vector<std::thread> cameras;
  for (uint32_t track : {yard, gate}) {
    cameras.emplace_back([track] {
      for (int i = 0; i < 100; ++i) {
        Trace::Instant(track, kTracePacket, {"media", i % 2}, {"bytes", 1400});
        if (i % 2 == 0) Trace::Instant(track, kTraceAccessUnit, {"pts", i * 3600}, {"bytes", 2800});
      }
      { TraceSpan rotation(track, kTraceRotation, {"segment", 1}); }
      TraceSpan pass(track, kTracePlaylistPass);
      pass.SetArg({"segments", 12});
    });
  }
  for (auto& t : cameras) t.join();
  diagtest::Reply r = trace.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr("admin:pw@")));
  EXPECT_THAT(r.body, HasSubstr(R"("args":{"segments":12})"));
  EXPECT_EQ(Summarize(r.body),
            "camera admin:***@cam-gate|access unit written|50\n"
            "camera admin:***@cam-gate|packet received|100\n"
            "camera admin:***@cam-gate|playlist pass|1\n"
            "camera admin:***@cam-gate|rotation|1\n"
            "camera cam-yard|access unit written|50\n"
            "camera cam-yard|packet received|100\n"
            "camera cam-yard|playlist pass|1\n"
            "camera cam-yard|rotation|1\n"
            "dropped 0\n");
  Trace::Instant(yard, kTraceAccessUnit);  // after the trace: dropped silently
}

TEST(DiagTrace, BoundsItsBufferAndCountsWhatItDrops) {
  ASSERT_TRUE(Trace::Begin(100));
  EXPECT_FALSE(Trace::Begin(100));
  uint32_t track = Trace::Track("cam-busy");
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([track] {
      for (int i = 0; i < 1000; ++i) Trace::Instant(track, kTracePacket, {"media", 0});
    });
  }
  for (auto& t : writers) t.join();
  // A full buffer ends the collection: the writers that found it full
  // are counted, and the rest are back on the cheap path.
  EXPECT_FALSE(Trace::On());
  std::string json = Trace::End();
  std::string summary = Summarize(json);
  EXPECT_THAT(summary, testing::StartsWith("camera cam-busy|packet received|100\ndropped "));
  int dropped = std::stoi(summary.substr(summary.rfind(' ') + 1));
  EXPECT_GE(dropped, 1);
  EXPECT_LE(dropped, 3900);
  EXPECT_EQ(Trace::End(), "");  // nothing runs any more
}

}  // namespace
}  // namespace diag
