/*
 * Takes CPU profiles with the gperftools profiler and heap profiles from tcmalloc, and packs each
 * result or failure into a ProfileAnswer with an HTTP status. A CPU profile goes through a
 * temporary file: the profiler is started on it, the caller's wait function passes the time, and
 * after the stop the file is read back and removed. Since the process has one CPU profiler,
 * g_cpu_busy admits one such request at a time. Builds without KV_DIAG_TCMALLOC answer heap
 * requests with 501.
 */
#include "platform/diag/profiles.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#if KV_DIAG_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "platform/base/syserror.h"

namespace diag {
namespace {

std::atomic<bool> g_cpu_busy{false};

ProfileAnswer TextAnswer(int status, std::string text) {
  return ProfileAnswer{status, std::move(text), "text/plain; charset=utf-8"};
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the file's path would begin at the root directory.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

#if KV_DIAG_TCMALLOC
// tcmalloc answers a heap request with "%warn" lines instead of samples
// when it was started with sampling off. (The growth stacks are recorded
// whatever the sampling.)
bool SamplingOff(const std::string& sample) { return sample.rfind("%warn", 0) == 0; }

ProfileAnswer Sampled(void (MallocExtension::*get)(std::string*)) {
  if (!RunsOnTcmalloc()) {
    return TextAnswer(501, "heap profiles need tcmalloc, but this process allocates through another allocator\n");
  }
  std::string sample;
  (MallocExtension::instance()->*get)(&sample);
  if (SamplingOff(sample)) {
    return TextAnswer(501,
                      "heap sampling is off in this process: start it with TCMALLOC_SAMPLE_PARAMETER=524288 in its "
                      "environment\n");
  }
  return ProfileAnswer{200, std::move(sample)};
}
#endif

}  // namespace

bool CpuProfileRunning() { return g_cpu_busy.load(); }

ProfileAnswer CpuProfile(std::chrono::milliseconds duration,
                         const std::function<bool(std::chrono::milliseconds)>& wait) {
  // exchange sets the flag and returns its old value, so of two simultaneous requests just one
  // goes on. The guard below comes after this test, so that a refused request does not clear the
  // flag of the running one.
  if (g_cpu_busy.exchange(true)) {
    return TextAnswer(409, "a CPU profile is already being taken; ask again when it ends\n");
  }
  struct Release {
    ~Release() { g_cpu_busy.store(false); }
  } release;

  // Finds a profiler started outside this function, which g_cpu_busy knows nothing of.
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (state.enabled) {
    return TextAnswer(409, "the CPU profiler is already running (was CPUPROFILE set in the environment?)\n");
  }
  std::string path = TempDirectory() + "/kestrelvault-cpu-XXXXXX";
  // mkstemp replaces the X's within path, which from here on names the file created.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    return TextAnswer(500,
                      "could not create the profile's file: " + base::PathError("mkstemp", path, errno).Text() + "\n");
  }
  ::close(fd);
  // Covers every return below. Being declared after release it is destroyed first, so the file is
  // gone before another profile is admitted.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};

  if (ProfilerStart(path.c_str()) == 0) {
    return TextAnswer(500, "the CPU profiler could not start\n");
  }
  bool completed = wait(duration);
  // Needed after an early end too, or the profiler would run on and block later requests. It also
  // writes out the buffered samples, so it has to come before the file is read.
  ProfilerStop();
  if (!completed) return TextAnswer(503, "the diagnostics listener is stopping\n");

  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  if (!in) return TextAnswer(500, "could not read the profile back\n");
  return ProfileAnswer{200, data.str()};
}

#if KV_DIAG_TCMALLOC

bool RunsOnTcmalloc() {
  // Only tcmalloc knows this property; the default extension of another
  // allocator answers false.
  size_t value = 0;
  return MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &value);
}

void PrepareHeapSampling() {
  if (RunsOnTcmalloc()) MallocExtension::instance()->MarkThreadIdle();
}

ProfileAnswer HeapProfile() { return Sampled(&MallocExtension::GetHeapSample); }
ProfileAnswer GrowthProfile() { return Sampled(&MallocExtension::GetHeapGrowthStacks); }

#else

bool RunsOnTcmalloc() { return false; }

void PrepareHeapSampling() {}

ProfileAnswer HeapProfile() {
  return TextAnswer(501,
                    "heap profiles need tcmalloc, and this build does not use it (sanitizer builds allocate through "
                    "the sanitizer)\n");
}
ProfileAnswer GrowthProfile() { return HeapProfile(); }

#endif

}  // namespace diag
