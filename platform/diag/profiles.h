#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace diag {

// The answer of one profile request: a status code and the body served.
struct ProfileAnswer {
  int status = 200;
  std::string body;  // the profile, or the text of what went wrong
  std::string content_type = "application/octet-stream";
};

// A CPU profile of the whole process over duration, through gperftools'
// sampling profiler (SIGPROF, 100 samples a second by default), in the
// format google-pprof reads. Only one runs at a time: a second request
// gets 409 and says why. wait sleeps for the duration and returns false
// when the listener is stopping, which cuts the profile short.
ProfileAnswer CpuProfile(std::chrono::milliseconds duration,
                         const std::function<bool(std::chrono::milliseconds)>& wait);

// Whether a CPU profile runs now.
bool CpuProfileRunning();

// tcmalloc's sample of the live heap (heap) and of the stacks that made
// the heap grow over the life of the process (growth), in google-pprof's
// heap format. Live-heap sampling is set when the process starts, by the
// environment variable TCMALLOC_SAMPLE_PARAMETER (524288 is a good
// period); without it the heap answer says so with status 501, as both do
// in a process that does not run on tcmalloc.
ProfileAnswer HeapProfile();
ProfileAnswer GrowthProfile();

// True when the process allocates through tcmalloc.
bool RunsOnTcmalloc();

// Makes the calling thread's allocations sampled too. tcmalloc sets up the
// sampler of the first thread while other libraries' constructors
// allocate, before it has read TCMALLOC_SAMPLE_PARAMETER, so that thread
// would never be sampled; dropping its thread cache makes the next
// allocation set the sampler up again. Called by StartListener, which the
// entry point calls first.
void PrepareHeapSampling();

}  // namespace diag
