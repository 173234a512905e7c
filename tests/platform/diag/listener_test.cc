#include "platform/diag/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/base/log.h"
#include "platform/diag/lock_stats.h"
#include "platform/diag/profiles.h"
#include "platform/diag/tasks.h"
#include "platform/diag/trace.h"
#include "tests/platform/diag/http_client.h"
#include "tests/support/support.h"

namespace diag {
namespace {

using diagtest::Get;
using diagtest::Reply;
using diagtest::Request;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

class DiagListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = StartListener(0, {"/usr/local/bin/kestrelvault-writer", "-dir", "/srv/rec"});
    ASSERT_NE(listener_->Port(), 0) << listener_->Err().Text();
    port_ = listener_->Port();
  }

  std::unique_ptr<Listener> listener_;
  int port_ = 0;
};

TEST_F(DiagListenerTest, IndexListsEveryProfileWithWhatItIs) {
  Reply r = Get(port_, "/debug/pprof/");
  ASSERT_EQ(r.status, 200);
  for (const char* name : {"allocs", "block", "cmdline", "goroutine", "heap", "mallocstats", "mutex", "profile",
                           "symbol", "threadcreate", "trace"}) {
    EXPECT_THAT(r.body, HasSubstr(std::string("<a href=\"/debug/pprof/") + name + "\">" + name + "</a></td><td>"))
        << name;
  }
}

TEST_F(DiagListenerTest, AnswersNotFoundOutsideItsPathsAndForOtherMethods) {
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "/"},
      {"GET", "/debug/pprof"},
      {"GET", "/debug/pprof/nosuch"},
      {"GET", "/debug/pprof/heap/extra"},
      {"GET", "/debug/vars"},
      {"POST", "/debug/pprof/"},
      {"POST", "/debug/pprof/goroutine"},
      {"PUT", "/debug/pprof/cmdline"},
      {"DELETE", "/debug/pprof/heap"},
      {"HEAD", "/debug/pprof/cmdline"},
      {"OPTIONS", "/debug/pprof/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Request(port_, c.method, c.path).status, 404) << c.method << " " << c.path;
  }
  // The paths themselves are served.
  EXPECT_EQ(Get(port_, "/debug/pprof/cmdline").status, 200);
}

TEST_F(DiagListenerTest, ServesTheCommandLineNulSeparated) {
  Reply r = Get(port_, "/debug/pprof/cmdline");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("/usr/local/bin/kestrelvault-writer\0-dir\0/srv/rec", 48));
}

// Large enough that an address inside it, as a return address is, still
// lies within the function.
__attribute__((noinline)) int KnownFunctionForSymbolLookup(int n) {
  volatile int sum = 0;
  for (int i = 0; i < n; ++i) sum = sum + i * i;
  return sum;
}

TEST_F(DiagListenerTest, LooksUpSymbolsAsPprofAsks) {
  EXPECT_EQ(Get(port_, "/debug/pprof/symbol").body, "num_symbols: 1\n");
  auto address = reinterpret_cast<uintptr_t>(&KnownFunctionForSymbolLookup);
  std::string body = fmt::format("{:#x}+{:#x}+nonsense+0x0", address, address + 8);
  Reply r = Request(port_, "POST", "/debug/pprof/symbol", body);
  ASSERT_EQ(r.status, 200);
  std::string name = "diag::(anonymous namespace)::KnownFunctionForSymbolLookup(int)";
  EXPECT_EQ(r.body, fmt::format("{:#x} {}\n{:#x} {}\n", address, name, address + 8, name));
}

TEST_F(DiagListenerTest, ListsTasksByCameraWithoutPasswords) {
  // A camera id cut from a URL without a path is its whole authority,
  // user information included; the listener must still not show it.
  Task session = Tasks::Register("admin:s3cret@192.0.2.7", "camera session", "playing");
  Task reader = Tasks::Register("cam-yard", "rtsp reader", "reading");
  Task rotation = Tasks::Register("cam-yard", "rotation", "waiting for the boundary");
  reader.SetState("reading rtsp://viewer:hunter2@192.0.2.8/live");
  { Task gone = Tasks::Register("cam-gone", "playlist generator"); }
  Reply r = Get(port_, "/debug/pprof/goroutine");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, AllOf(HasSubstr("camera admin:***@192.0.2.7\n  camera session "), HasSubstr("\"playing\""),
                            HasSubstr("camera cam-yard\n  rtsp reader "), HasSubstr("rtsp://viewer:***@192.0.2.8/live"),
                            HasSubstr("  rotation "), HasSubstr("\"waiting for the boundary\""),
                            HasSubstr("diagnostics listener"), HasSubstr(" since "), HasSubstr(", started ")));
  EXPECT_THAT(r.body, AllOf(Not(HasSubstr("s3cret")), Not(HasSubstr("hunter2")), Not(HasSubstr("cam-gone"))));
}

// A recording thread that is stuck: it takes the camera's muxer lock and
// never lets go, while another task waits for it. The listener must go on
// answering, and show who holds the lock and who waits.
TEST_F(DiagListenerTest, AnswersWhileRecordingIsStuckOnTheMuxerLock) {
  std::mutex muxer;
  LockSite& site = LockStats::Site("cam-stuck", "muxer");
  std::promise<void> held;
  std::mutex release_mu;
  std::condition_variable release_cv;
  bool release = false;
  std::thread holder([&] {
    pthread_setname_np(pthread_self(), "stuck-holder");
    TimedLock lock(muxer, site);
    held.set_value();
    std::unique_lock wait(release_mu);
    release_cv.wait(wait, [&] { return release; });
  });
  held.get_future().wait();
  std::thread waiter([&] { TimedLock lock(muxer, site); });
  while (site.Read().waiting == 0) std::this_thread::yield();
  Task stuck = Tasks::Register("cam-stuck", "rotation", "closing the segment");

  Reply tasks = Get(port_, "/debug/pprof/goroutine?debug=2");
  Reply mutex = Get(port_, "/debug/pprof/mutex");
  Reply index = Get(port_, "/debug/pprof/");
  {
    std::lock_guard lock(release_mu);
    release = true;
  }
  release_cv.notify_all();
  holder.join();
  waiter.join();

  EXPECT_EQ(index.status, 200);
  ASSERT_EQ(tasks.status, 200);
  EXPECT_THAT(tasks.body, HasSubstr("camera cam-stuck\n  rotation"));
  // Every thread's native stack; the holder sleeps in its condition wait
  // and the waiter in the lock.
  EXPECT_THAT(tasks.body, HasSubstr("\"stuck-holder\""));
  EXPECT_THAT(tasks.body, HasSubstr("pthread_cond_wait"));
  EXPECT_THAT(tasks.body, HasSubstr("AnswersWhileRecordingIsStuckOnTheMuxerLock"));
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds signals back while a thread blocks in most of
  // its interceptors, so there a blocked thread answers without a stack.
  EXPECT_THAT(tasks.body, HasSubstr("pthread_mutex_lock"));
  EXPECT_THAT(tasks.body, Not(HasSubstr("no stack")));
#endif
  ASSERT_EQ(mutex.status, 200);
  EXPECT_THAT(mutex.body, HasSubstr("cam-stuck"));
  EXPECT_THAT(mutex.body, HasSubstr("\"stuck-holder\""));
  EXPECT_THAT(mutex.body, testing::ContainsRegex("cam-stuck +muxer +1 +0 +0s +0s +1  for [^ ]+ by thread"));
}

TEST_F(DiagListenerTest, ShowsWaitsPerCameraAndSite) {
  LockSite& muxer = LockStats::Site("cam-waits", "muxer");
  muxer.Record(std::chrono::nanoseconds(0));
  muxer.Record(std::chrono::milliseconds(3));
  muxer.Record(std::chrono::milliseconds(5));
  LockStats::Record("cam-waits", "muxer", std::chrono::milliseconds(2));
  LockStats::Site("cam-waits", "free buffer", WaitKind::kOther).Record(std::chrono::milliseconds(7));

  Reply mutex = Get(port_, "/debug/pprof/mutex");
  Reply block = Get(port_, "/debug/pprof/block");
  ASSERT_EQ(mutex.status, 200);
  ASSERT_EQ(block.status, 200);
  // acquisitions, contended, total wait, longest, waiting now, holder
  EXPECT_THAT(mutex.body, testing::ContainsRegex("cam-waits +muxer +4 +3 +10ms +5ms +0  -\n"));
  EXPECT_THAT(mutex.body, Not(HasSubstr("free buffer")));
  EXPECT_THAT(block.body, testing::ContainsRegex("cam-waits +muxer +4 +3 +10ms +5ms +0  -\n"));
  EXPECT_THAT(block.body, testing::ContainsRegex("cam-waits +free buffer \\(wait\\) +1 +1 +7ms +7ms +0  -\n"));
}

TEST_F(DiagListenerTest, ListsThreadsWithTheirNames) {
  Reply r = Get(port_, "/debug/pprof/threadcreate");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, testing::ContainsRegex("threads: [0-9]+\n"));
  EXPECT_THAT(r.body, testing::ContainsRegex("thread [0-9]+ +\"diag\" +state [RSD]"));
  EXPECT_THAT(r.body, testing::ContainsRegex("thread [0-9]+ +\"diag-http\" +state [RSD]"));
}

TEST_F(DiagListenerTest, RefusesBadDurations) {
  for (const char* path :
       {"/debug/pprof/profile?seconds=abc", "/debug/pprof/profile?seconds=0", "/debug/pprof/profile?seconds=-3",
        "/debug/pprof/profile?seconds=1e9", "/debug/pprof/trace?seconds=nan", "/debug/pprof/trace?seconds=2x"}) {
    Reply r = Get(port_, path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_THAT(r.body, HasSubstr("bad seconds")) << path;
  }
}

TEST_F(DiagListenerTest, RefusesASecondCpuProfileWhileOneRuns) {
  auto first = std::async(std::launch::async, [&] { return Get(port_, "/debug/pprof/profile?seconds=1"); });
  while (!CpuProfileRunning()) std::this_thread::yield();
  Reply second = Get(port_, "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "a CPU profile is already being taken; ask again when it ends\n");
  Reply done = first.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_FALSE(done.body.empty());
}

TEST_F(DiagListenerTest, StoppingCutsAWaitingProfileShort) {
  auto profile = std::async(std::launch::async, [&] { return Get(port_, "/debug/pprof/profile?seconds=600"); });
  while (!CpuProfileRunning()) std::this_thread::yield();
  listener_->Stop();
  // The request ends at once with a clear answer, or with the connection;
  // either way the profiler is free again.
  Reply r = profile.get();
  if (r.status != 0) {
    EXPECT_EQ(r.status, 503);
  }
  EXPECT_FALSE(CpuProfileRunning());
}

TEST_F(DiagListenerTest, SaysWhyHeapProfilesAreOff) {
  if (RunsOnTcmalloc() && std::getenv("TCMALLOC_SAMPLE_PARAMETER") != nullptr) {
    GTEST_SKIP() << "heap sampling is on in this run";
  }
  Reply heap = Get(port_, "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 501);
  Reply growth = Get(port_, "/debug/pprof/allocs");
  if (RunsOnTcmalloc()) {
    EXPECT_THAT(heap.body, HasSubstr("start it with TCMALLOC_SAMPLE_PARAMETER=524288"));
    // tcmalloc records the heap's growth whatever the sampling.
    EXPECT_EQ(growth.status, 200);
    EXPECT_THAT(growth.body, testing::StartsWith("heap profile: "));
  } else {
    EXPECT_THAT(heap.body, HasSubstr("heap profiles need tcmalloc"));
    EXPECT_EQ(growth.status, 501);
  }
}

TEST(DiagListenerStart, PortTakenGivesOneLogLineAndTheProcessGoesOn) {
  auto first = StartListener(0);
  ASSERT_NE(first->Port(), 0);
  std::vector<std::string> records;
  std::mutex mu;
  base::SetLogSinkForTesting([&](std::string_view record) {
    std::lock_guard lock(mu);
    records.emplace_back(record);
  });
  // A second listener on the same port, as a second recorder on the host
  // would start: it must not share the port.
  auto second = StartListener(first->Port());
  base::SetLogSinkForTesting(nullptr);

  EXPECT_EQ(second->Port(), 0);
  std::string want = fmt::format("listen tcp 127.0.0.1:{}: address already in use", first->Port());
  EXPECT_EQ(second->Err().Text(), want);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} " + want + "\n"));
  second.reset();  // stopping a listener that never served is fine
  EXPECT_EQ(Get(first->Port(), "/debug/pprof/cmdline").status, 200);
}

}  // namespace
}  // namespace diag
