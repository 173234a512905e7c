#include "protos/gens/dir_list.h"

#include "platform/base/log.h"
#include "protos/gens/dir_entries.h"

namespace gens {

bool ReadSegmentIndex(const std::string& path, SegmentIndex& index, struct stat* st) {
  index.Clear();
  base::Error err = ForEachDirEntry(
      path, [&index](std::string_view name) { index.Add(name); }, st);
  if (err) base::Logf("Невозможно прочитать по пути или его не существует: {}", err);
  index.Sort();
  return !err;
}

std::vector<std::string> StringDirEntryList(const std::string& path) {
  SegmentIndex index;
  ReadSegmentIndex(path, index);
  std::vector<std::string> sorted;
  sorted.reserve(index.ListedCount());
  index.ForEachListed([&sorted](std::string_view prefix, int64_t number) {
    std::string& name = sorted.emplace_back();
    name.reserve(prefix.size() + 24);
    AppendListedName(name, prefix, number);
  });
  return sorted;
}

}  // namespace gens
