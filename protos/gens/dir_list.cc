#include "protos/gens/dir_list.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/base/log.h"
#include "protos/gens/dir_entries.h"

namespace gens {

int64_t ParseSegmentNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Magnitude accumulated as unsigned with saturation; the whole text is
  // checked first, so "99999999999999999999x" is 0, not a saturated value.
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t magnitude = 0;
  for (char c : text) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (magnitude > (kMaxMagnitude - d) / 10) {
      magnitude = kMaxMagnitude;
      break;
    }
    magnitude = magnitude * 10 + d;
  }
  if (negative) {
    return magnitude >= kMaxMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  return magnitude >= kMaxMagnitude ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

namespace {

struct Parsed {
  int64_t number;
  uint32_t name;    // index into the directory's names
  uint32_t prefix;  // length of the prefix: the text before the third "_"
};

}  // namespace

std::vector<std::string> StringDirEntryList(const std::string& path) {
  DirEntries entries = ReadDirNames(path);
  if (entries.err) base::Logf("Невозможно прочитать по пути или его не существует: {}", entries.err);
  const std::vector<std::string>& names = entries.names;

  std::vector<Parsed> parsed;
  parsed.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view name = names[i];
    if (name.find(".ts") == std::string_view::npos) continue;
    size_t third = std::string_view::npos;
    size_t pos = 0;
    int underscores = 0;
    for (; underscores < 3; ++underscores) {
      size_t u = name.find('_', pos);
      if (u == std::string_view::npos) break;
      third = u;
      pos = u + 1;
    }
    if (underscores < 3) continue;
    std::string_view number = name.substr(third + 1);
    number = number.substr(0, number.find('_'));
    number = number.substr(0, number.find('.'));
    parsed.push_back(Parsed{ParseSegmentNumber(number), static_cast<uint32_t>(i), static_cast<uint32_t>(third)});
  }

  // By number, and among equal numbers by name, so that the last of a run
  // is the name that sorts last byte-wise: the one that is kept.
  std::sort(parsed.begin(), parsed.end(), [&names](const Parsed& a, const Parsed& b) {
    if (a.number != b.number) return a.number < b.number;
    return names[a.name] < names[b.name];
  });

  std::vector<std::string> sorted;
  sorted.reserve(parsed.size());
  char digits[24];
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (i + 1 < parsed.size() && parsed[i + 1].number == parsed[i].number) continue;
    const Parsed& p = parsed[i];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, p.number);
    (void)ec;
    std::string& out = sorted.emplace_back();
    out.reserve(p.prefix + 1 + static_cast<size_t>(end - digits) + 3);
    out.append(names[p.name], 0, p.prefix).push_back('_');
    out.append(digits, end).append(".ts");
  }
  return sorted;
}

}  // namespace gens
