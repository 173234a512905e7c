// A crash prints what it was and a demangled stack before the process dies
// of it; the process still ends as the signal ends it.

#include "platform/diag/crash.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tests/support/support.h"

namespace diag {
namespace crashtest {

[[gnu::noinline]] void CrashWithANullPointer(volatile int* p) { *p = 1; }

[[gnu::noinline]] void ThrowNobodyCatches() { throw std::runtime_error("lost on a thread of its own"); }

}  // namespace crashtest
namespace {

TEST(CrashReportDeathTest, AFaultPrintsADemangledStack) {
  if (KV_SANITIZED) GTEST_SKIP() << "the sanitizer's runtime reports faults itself";
  auto [status, out] = testsupport::RunInChild([] {
    InstallCrashReport();
    crashtest::CrashWithANullPointer(nullptr);
  });
  EXPECT_EQ(status, -1) << "ends by the signal";
  EXPECT_NE(out.find("crash: signal SEGV (Segmentation fault) on thread "), std::string::npos) << out;
  EXPECT_NE(out.find("diag::crashtest::CrashWithANullPointer(int volatile*)"), std::string::npos) << out;
  EXPECT_EQ(out.find("_ZN"), std::string::npos) << "mangled names:\n" << out;
}

TEST(CrashReportDeathTest, AnUncaughtExceptionPrintsItAndTheStack) {
  auto [status, out] = testsupport::RunInChild([] {
    InstallCrashReport();
    std::thread([] { crashtest::ThrowNobodyCatches(); }).join();
  });
  EXPECT_EQ(status, -1) << "ends by SIGABRT";
  EXPECT_NE(out.find("crash: uncaught std::runtime_error: lost on a thread of its own on thread "), std::string::npos)
      << out;
  EXPECT_NE(out.find("diag::crashtest::ThrowNobodyCatches()"), std::string::npos) << out;
}

}  // namespace
}  // namespace diag
