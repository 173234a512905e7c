#pragma once

// Invariant checks of the fuzz targets. A broken invariant is a finding
// like a crash: the message goes to standard error and the process aborts,
// so that libFuzzer saves the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kvfuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* condition, const std::string& message) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  if (!message.empty()) std::fprintf(stderr, "  %s\n", message.c_str());
  std::abort();
}

}  // namespace kvfuzz

#define KV_FUZZ_CHECK(condition) ((condition) ? (void)0 : ::kvfuzz::Fail(__FILE__, __LINE__, #condition, std::string()))
#define KV_FUZZ_CHECK_MSG(condition, message) \
  ((condition) ? (void)0 : ::kvfuzz::Fail(__FILE__, __LINE__, #condition, (message)))
