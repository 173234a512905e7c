#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/diag/http_server.h"

namespace diag {

// The diagnostics listener: HTTP on 127.0.0.1 only, on a thread of its own
// ("diag", with "diag-http" workers), so that it answers while every
// recording task is stuck. GET only; every path but these answers 404:
//
//   /metrics                   the recorder's health figures per camera in
//                              the Prometheus text format (0.0.4)
//   /debug/pprof/              index of the profiles
//   /debug/pprof/cmdline       the command line, arguments NUL-separated
//   /debug/pprof/symbol        GET: "num_symbols: 1"; POST "0x..+0x..":
//                              one "0x<addr> <function>" line per address
//                              (google-pprof's remote symbol lookup posts)
//   /debug/pprof/profile       ?seconds=N (default 30): CPU profile
//   /debug/pprof/heap          live heap sample (tcmalloc)
//   /debug/pprof/allocs        stacks that grew the heap (tcmalloc)
//   /debug/pprof/mallocstats   tcmalloc's figures: in use, heap, free
//                              pages, caches, unmapped; then its stats
//   /debug/pprof/goroutine     the recorder's tasks; ?debug=2 adds the
//                              native stack of every thread
//   /debug/pprof/threadcreate  the process's threads and their names
//   /debug/pprof/block         waits per camera and lock or wait site
//   /debug/pprof/mutex         lock contention per camera, and holders
//   /debug/pprof/trace         ?seconds=N (default 1): the recorder's
//                              events as Chrome trace-event JSON
//
// The diag thread reads every request itself, against a deadline, and
// hands only whole requests to the workers, so slow or stuck clients hold
// no worker and cannot keep the fast ones out (see HttpLimits).
//
// Nothing served holds a camera password: the command line holds only
// -dir, registered tasks and sites carry camera ids, and every served
// text is scrubbed of user information once more.
class Listener {
 public:
  virtual ~Listener() = default;  // stops serving and joins the threads

  // The bound port; 0 when the listener could not listen.
  virtual int Port() const = 0;
  // Why it could not listen; no error while it serves.
  virtual base::Error Err() const = 0;
  // Stops serving; requests that wait (profile, trace) end early.
  virtual void Stop() = 0;
};

// Starts the listener on 127.0.0.1:port (0: a free port, for tests) and
// returns once it listens or has failed. On failure the error's text is
// logged as one line from the listener's thread, the thread ends and the
// process goes on; the listener is not started again. cmdline is the
// process's command line as /debug/pprof/cmdline serves it; limits bound
// the connections and the time each may take.
std::unique_ptr<Listener> StartListener(int port = 6060, std::vector<std::string> cmdline = {}, HttpLimits limits = {});

}  // namespace diag
