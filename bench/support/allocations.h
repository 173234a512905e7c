#pragma once

#include <cstdint>

namespace benchsupport {

// Heap allocations made through operator new since the program started.
// Linking kv_bench_allocations replaces the global operators new and delete
// of the benchmark with counting ones over malloc and free.
uint64_t Allocations();

}  // namespace benchsupport
