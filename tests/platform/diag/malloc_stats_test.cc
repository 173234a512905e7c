#include "platform/diag/malloc_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "platform/diag/listener.h"
#include "platform/diag/profiles.h"
#include "tests/platform/diag/http_client.h"

namespace diag {
namespace {

using ::testing::HasSubstr;

// The "name value" lines at the top of the page, up to the blank line.
std::map<std::string, size_t> FiguresOf(const std::string& page) {
  std::map<std::string, size_t> figures;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line) && !line.empty()) {
    std::istringstream fields(line);
    std::string name;
    size_t value = 0;
    if (fields >> name >> value) figures[name] = value;
  }
  return figures;
}

size_t Figure(std::string_view name) {
  for (const MallocFigure& f : MallocFigures()) {
    if (f.name == name) return f.value;
  }
  return 0;
}

TEST(DiagMallocStats, ServesTheAllocatorsFiguresAndItsOwnStatistics) {
  auto listener = StartListener(0, {});
  ASSERT_NE(listener->Port(), 0) << listener->Err().Text();
  diagtest::Reply r = diagtest::Get(listener->Port(), "/debug/pprof/mallocstats");
  if (!RunsOnTcmalloc()) {
    EXPECT_EQ(r.status, 501);
    EXPECT_THAT(r.body, HasSubstr("tcmalloc"));
    EXPECT_TRUE(MallocFigures().empty());
    return;
  }
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, size_t> figures = FiguresOf(r.body);
  for (const char* name : {"generic.current_allocated_bytes", "generic.heap_size", "tcmalloc.pageheap_free_bytes",
                           "tcmalloc.pageheap_unmapped_bytes", "tcmalloc.central_cache_free_bytes",
                           "tcmalloc.transfer_cache_free_bytes", "tcmalloc.thread_cache_free_bytes",
                           "tcmalloc.current_total_thread_cache_bytes", "tcmalloc.max_total_thread_cache_bytes"}) {
    EXPECT_EQ(figures.count(name), 1u) << name << "\n" << r.body;
  }
  // The heap holds what is in use and what is free in it.
  EXPECT_GT(figures["generic.current_allocated_bytes"], 0u);
  EXPECT_GE(figures["generic.heap_size"], figures["generic.current_allocated_bytes"]);
  EXPECT_GE(figures["generic.heap_size"], figures["tcmalloc.pageheap_free_bytes"]);
  // tcmalloc's own text follows the blank line.
  EXPECT_THAT(r.body, HasSubstr("\n\n------------------------------------------------\nMALLOC:"));
  EXPECT_THAT(r.body, HasSubstr("Bytes in use by application"));
}

TEST(DiagMallocStats, FiguresAreReadWhenAsked) {
  if (!RunsOnTcmalloc()) GTEST_SKIP() << "this process does not allocate through tcmalloc";
  constexpr size_t kBlock = 8 << 20;
  size_t before = Figure("generic.current_allocated_bytes");
  auto block = std::make_unique<char[]>(kBlock);
  std::memset(block.get(), 1, kBlock);
  // The block escapes, so the compiler keeps the allocation.
  asm volatile("" : : "r"(block.get()) : "memory");
  size_t during = Figure("generic.current_allocated_bytes");
  block.reset();
  size_t after = Figure("generic.current_allocated_bytes");
  EXPECT_GE(during, before + kBlock);
  EXPECT_LT(after, during - kBlock / 2);
}

}  // namespace
}  // namespace diag
