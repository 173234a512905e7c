#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace diag {

// One of tcmalloc's own figures, in bytes.
struct MallocFigure {
  std::string_view name;  // tcmalloc's property name, e.g. "generic.heap_size"
  size_t value = 0;
};

// tcmalloc's account of the memory it holds, read now: what the program
// has allocated, the heap it took from the system for that, and where the
// rest of it sits (free pages, central and per-thread caches, pages given
// back). Empty in a process that does not allocate through tcmalloc.
std::vector<MallocFigure> MallocFigures();

// /debug/pprof/mallocstats: one "name value" line per figure, then a blank
// line and tcmalloc's own statistics text (per size class and per span
// size). In a process without tcmalloc it says so in one line.
std::string MallocStatsPage();

}  // namespace diag
