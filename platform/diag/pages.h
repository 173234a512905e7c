#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace diag {

// The text pages of the diagnostics listener, each built from the
// registries at the moment of the request. None of them is scrubbed of
// passwords here; the listener does that on the way out.

// The index of /debug/pprof/: every profile with a line on what it is.
std::string IndexPage();

// /debug/pprof/goroutine: every registered task by camera, with its state
// and since when; with_stacks adds the native stack of every thread.
std::string TasksPage(bool with_stacks);

// /debug/pprof/threadcreate: the threads of the process and their names.
std::string ThreadsPage();

// /debug/pprof/mutex (locks only, with their holders) and
// /debug/pprof/block (every wait site).
std::string WaitsPage(bool locks_only);

// The answer to google-pprof's symbol lookup: body holds addresses as
// "0x4005d0+0x4005e8" (also accepted: blanks or newlines between them).
// One line "0x<address> <function>" per address whose function is known.
std::string SymbolAnswer(std::string_view body);

// The value of ?seconds=: a positive number of seconds, at most an hour,
// fractions allowed; an empty value gives fallback.
struct SecondsParam {
  std::chrono::milliseconds duration{0};
  base::Error err;
};
SecondsParam ParseSeconds(std::string_view value, std::chrono::milliseconds fallback);

}  // namespace diag
