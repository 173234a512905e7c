// What the segment listing of one directory holds in memory, as the
// recorder grows it: the first playlist pass reads the directory whole and
// finds the first segment, every later segment arrives by a notification
// and is inserted in order. The soak subtracts this from the growth of the
// recorder's memory, since it is proportional to the files on disk and is
// meant to grow.
//
//   soak_listing_cost MAX
//
// prints one line "N BYTES" for N = 0..MAX segments: the bytes tcmalloc
// counts as allocated by one listing of N names, capacity slack included.
// Names are the recorder's own, <HH-MM-SS>_<DD-MM-YYYY>_videoFragment_<n>.ts.
//
// Measured on 20 December 2026 (-O2 -g, tcmalloc): 24 bytes of entry and
// 38-41 bytes of name per segment, held in a vector and a name block that
// have room for an hour (64 segments) from the start and double past it:
// 0 to 64 segments 4 616 bytes, 90 9 224, a day (1 440) 147 464.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/diag/malloc_stats.h"
#include "protos/gens/segment_index.h"
#include "protos/gens/segment_listing.h"

namespace {

size_t AllocatedBytes() {
  for (const diag::MallocFigure& f : diag::MallocFigures()) {
    if (f.name == "generic.current_allocated_bytes") return f.value;
  }
  return 0;
}

std::string SegmentName(int n) {
  int minute = n % 1440;
  return fmt::format("{:02d}-{:02d}-00_20-12-2026_videoFragment_{}.ts", minute / 60, minute % 60, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MAX\n", argv[0]);
    return 2;
  }
  const int max = std::atoi(argv[1]);
  if (AllocatedBytes() == 0) {
    std::fprintf(stderr, "this build does not allocate through tcmalloc: nothing to measure\n");
    return 1;
  }
  // Names made before the measurement, so that only the index is counted.
  std::vector<std::string> names;
  for (int i = 0; i < max; ++i) names.push_back(SegmentName(i));

  for (int n = 0; n <= max; ++n) {
    size_t before = AllocatedBytes();
    auto index = std::make_unique<gens::SegmentIndex>();
    index->Reserve(gens::SegmentListing::kReservedSegments);
    if (n > 0) {
      index->Add(names[0]);
      index->Sort();
    }
    for (int i = 1; i < n; ++i) index->Insert(names[static_cast<size_t>(i)]);
    // The index object itself lives inside the listing, which exists from
    // the start whatever the number of segments.
    size_t held = AllocatedBytes() - before - sizeof(gens::SegmentIndex);
    std::printf("%d %zu\n", n, held);
    index.reset();
  }
  return 0;
}
