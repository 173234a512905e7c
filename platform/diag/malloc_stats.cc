#include "platform/diag/malloc_stats.h"

#include <fmt/format.h>

#include <cstring>

#if KV_DIAG_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "platform/diag/profiles.h"

namespace diag {

#if KV_DIAG_TCMALLOC
namespace {

// Read in this order: what the program holds first, then where the rest of
// the heap sits. heap_size - pageheap_unmapped_bytes is what the heap costs
// in resident memory; of it, current_allocated_bytes is in use and the
// *_free_bytes are cached free objects and pages.
constexpr std::string_view kProperties[] = {
    "generic.current_allocated_bytes",
    "generic.heap_size",
    "generic.total_physical_bytes",
    "tcmalloc.pageheap_free_bytes",
    "tcmalloc.pageheap_unmapped_bytes",
    "tcmalloc.central_cache_free_bytes",
    "tcmalloc.transfer_cache_free_bytes",
    "tcmalloc.thread_cache_free_bytes",
    "tcmalloc.current_total_thread_cache_bytes",
    "tcmalloc.max_total_thread_cache_bytes",
    "tcmalloc.aggressive_memory_decommit",
};

}  // namespace

std::vector<MallocFigure> MallocFigures() {
  std::vector<MallocFigure> figures;
  if (!RunsOnTcmalloc()) return figures;
  MallocExtension* ext = MallocExtension::instance();
  for (std::string_view name : kProperties) {
    size_t value = 0;
    // The names are literals, NUL-terminated.
    if (ext->GetNumericProperty(name.data(), &value)) figures.push_back(MallocFigure{name, value});
  }
  return figures;
}

std::string MallocStatsPage() {
  if (!RunsOnTcmalloc()) return "this process does not allocate through tcmalloc\n";
  std::string out;
  for (const MallocFigure& f : MallocFigures()) out += fmt::format("{} {}\n", f.name, f.value);
  // GetStats writes at most the buffer it is given; the per-class tables
  // take some 10 KiB.
  std::string stats(64 * 1024, '\0');
  MallocExtension::instance()->GetStats(stats.data(), static_cast<int>(stats.size()));
  stats.resize(::strnlen(stats.data(), stats.size()));
  out += "\n" + stats;
  return out;
}

#else

std::vector<MallocFigure> MallocFigures() { return {}; }

std::string MallocStatsPage() {
  return "this build does not allocate through tcmalloc (sanitizer builds allocate through the sanitizer)\n";
}

#endif

}  // namespace diag
