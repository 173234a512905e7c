// The names of a segment directory, as the playlist generator lists them
// (gens::SegmentIndex, gens::StringDirEntryList).
//
// Input: directory entry names separated by newlines. The first byte's
// low bit says whether they are also created as files in a temporary
// directory and listed from there.
//
// Invariants, against the listing rules (names with ".ts" and at least
// three "_"; the prefix before the third "_"; the number after it, up to
// the next "_" and the first ".", an optional sign and digits, clamped to
// the 64-bit range, anything else 0; one name per number, the one that
// sorts last):
//  - the numbers come in ascending order, each once, and every rebuilt
//    name is "<prefix>_<number>.ts";
//  - an index built by Insert lists what one built by Add and Sort
//    lists, also after erasing some of the names again;
//  - the directory lists as its names do.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/temp_dir.h"
#include "protos/gens/dir_list.h"
#include "protos/gens/segment_index.h"

namespace {

// The number of a segment name's number text, by the rules.
int64_t NumberOf(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  __extension__ using Wide = __int128;
  Wide value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (value <= Wide{1} << 64) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// The listing of names by the rules: number -> rebuilt name.
std::vector<std::string> Listing(const std::set<std::string>& names) {
  std::map<int64_t, std::string> by_number;
  for (const std::string& name : names) {  // ascending: the last one wins
    if (name.find(".ts") == std::string::npos) continue;
    std::vector<std::string_view> parts;
    std::string_view rest = name;
    for (size_t us = rest.find('_'); parts.size() < 3 && us != std::string_view::npos; us = rest.find('_')) {
      parts.push_back(rest.substr(0, us));
      rest.remove_prefix(us + 1);
    }
    if (parts.size() < 3) continue;
    std::string_view number = rest.substr(0, rest.find('_'));
    number = number.substr(0, number.find('.'));
    const std::string prefix = std::string(parts[0]) + "_" + std::string(parts[1]) + "_" + std::string(parts[2]);
    by_number[NumberOf(number)] = prefix;
  }
  std::vector<std::string> out;
  for (const auto& [number, prefix] : by_number) out.push_back(prefix + "_" + std::to_string(number) + ".ts");
  return out;
}

std::vector<std::string> Listed(const gens::SegmentIndex& index) {
  std::vector<std::string> out;
  index.ForEachListed([&out](std::string_view prefix, int64_t number) {
    std::string name;
    gens::AppendListedName(name, prefix, number);
    out.push_back(std::move(name));
  });
  KV_FUZZ_CHECK(out.size() == index.ListedCount());
  return out;
}

const std::string& Dir() {
  static const kvfuzz::TempDir dir("kv-fuzz-segments");
  return dir.path();
}

bool FileName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool on_disk = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> names;
  for (size_t at = 0; at <= input.size();) {
    size_t nl = std::min(input.find('\n', at), input.size());
    names.emplace_back(input.substr(at, nl - at));
    at = nl + 1;
  }

  const std::set<std::string> all(names.begin(), names.end());
  const std::vector<std::string> expected = Listing(all);

  gens::SegmentIndex added;
  for (const auto& n : names) added.Add(n);
  added.Sort();
  const std::vector<std::string> listed = Listed(added);
  KV_FUZZ_CHECK_MSG(listed == expected, "listing differs from the rules");
  for (const auto& n : listed) KV_FUZZ_CHECK(n.ends_with(".ts"));

  // Kept in order one name at a time, and some names taken out again.
  gens::SegmentIndex inserted;
  for (const auto& n : names) inserted.Insert(n);
  KV_FUZZ_CHECK_MSG(Listed(inserted) == expected, "Insert lists differently from Add and Sort");
  std::set<std::string> kept;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i % 2 == 0) {
      inserted.Erase(names[i]);
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // A name given twice, once at an even place, is gone.
    bool erased = false;
    for (size_t j = 0; j < names.size(); j += 2) erased = erased || names[j] == names[i];
    if (!erased) kept.insert(names[i]);
  }
  KV_FUZZ_CHECK_MSG(Listed(inserted) == Listing(kept), "listing after Erase differs");

  if (on_disk && names.size() <= 64) {
    std::set<std::string> files;
    for (const auto& n : names) {
      if (!FileName(n) || files.count(n)) continue;
      const std::string path = Dir() + "/" + n;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) continue;  // a name the file system takes apart
      ::close(fd);
      files.insert(n);
    }
    const std::vector<std::string> from_dir = gens::StringDirEntryList(Dir());
    for (const auto& n : files) ::unlink((Dir() + "/" + n).c_str());
    KV_FUZZ_CHECK_MSG(from_dir == Listing(files), "directory lists differently from its names");
  }
  return 0;
}
