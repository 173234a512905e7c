/*
 * Turns directory entry names into entries ordered by number, then name, whose text sits in one
 * shared string that each entry points into by offset. Names arrive in bulk through Add followed
 * by one Sort, or singly through Insert and Erase, which keep the order. Lookups, KeepDurations
 * and ListedCount depend on that order, so Sort must follow a batch of Add calls. Compact moves
 * the text, so views of names must not be kept across a change.
 */
#include "protos/gens/segment_index.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace gens {
namespace {

// NaN is unequal even to itself, so test for it with std::isnan, not ==.
constexpr float kUnknownDuration = std::numeric_limits<float>::quiet_NaN();

}  // namespace

int64_t ParseSegmentNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // The whole text is checked first, so "99999999999999999999x" is 0, not a
  // saturated value.
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t magnitude = 0;
  for (char c : text) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so magnitude cannot wrap. After 922337203685477580 a digit 8
    // lands exactly on 2^63, while 9 lowers the bound to 922337203685477579 and saturates.
    if (magnitude > (kMaxMagnitude - d) / 10) {
      magnitude = kMaxMagnitude;
      break;
    }
    magnitude = magnitude * 10 + d;
  }
  if (negative) {
    // 2^63 does not fit a positive int64_t, so only smaller magnitudes are negated.
    return magnitude >= kMaxMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  return magnitude >= kMaxMagnitude ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

std::optional<SegmentName> ParseSegmentName(std::string_view name) {
  if (name.find(".ts") == std::string_view::npos) return std::nullopt;
  size_t third = 0;
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    third = name.find('_', pos);
    if (third == std::string_view::npos) return std::nullopt;
    pos = third + 1;
  }
  std::string_view number = name.substr(third + 1);
  // With no further "_" the whole text stays. "a_b_c_7_x.ts" leaves "7_x.ts", then "7", with a
  // prefix length of 5.
  number = number.substr(0, number.find('_'));
  number = number.substr(0, number.find('.'));
  return SegmentName{ParseSegmentNumber(number), third};
}

void AppendListedName(std::string& out, std::string_view prefix, int64_t number) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  (void)ec;  // 24 bytes hold any int64
  out.append(prefix).push_back('_');
  out.append(digits, end).append(".ts");
}

bool SegmentIndex::Less(const Entry& a, const Entry& b) const { return Less(a, b, *this); }

// Each name is read through its own index, as an offset means nothing in another arena_.
bool SegmentIndex::Less(const Entry& a, const Entry& b, const SegmentIndex& b_index) const {
  if (a.number != b.number) return a.number < b.number;
  return NameOf(a) < b_index.NameOf(b);
}

void SegmentIndex::Add(std::string_view name) {
  std::optional<SegmentName> parsed = ParseSegmentName(name);
  if (!parsed) return;
  if (arena_.size() + name.size() > std::numeric_limits<uint32_t>::max()) Compact();
  // The offset is the arena's size before the append, so the entry is built first.
  entries_.push_back(Entry{parsed->number, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(name.size()),
                           static_cast<uint32_t>(parsed->prefix), kUnknownDuration});
  arena_.append(name);
}

void SegmentIndex::Sort() {
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return Less(a, b); });
  // Names laid out in listing order: ForEachListed then reads memory front
  // to back instead of in the directory's hash order, which at 100 000
  // names is most of its cost.
  Compact();
}

size_t SegmentIndex::Find(int64_t number, std::string_view name) const {
  // The 0 is a dummy; the comparison uses the captured number and name. The result is size() when
  // every entry sorts before them, hence the bounds check in Holds.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), 0, [&](const Entry& e, int) {
    if (e.number != number) return e.number < number;
    return NameOf(e) < name;
  });
  return static_cast<size_t>(it - entries_.begin());
}

bool SegmentIndex::Holds(size_t at, int64_t number, std::string_view name) const {
  return at < entries_.size() && entries_[at].number == number && NameOf(entries_[at]) == name;
}

std::optional<size_t> SegmentIndex::Position(std::string_view name) const {
  std::optional<SegmentName> parsed = ParseSegmentName(name);
  if (!parsed) return std::nullopt;
  const size_t at = Find(parsed->number, name);
  if (!Holds(at, parsed->number, name)) return std::nullopt;
  return at;
}

void SegmentIndex::Insert(std::string_view name) {
  std::optional<SegmentName> parsed = ParseSegmentName(name);
  if (!parsed) return;
  const size_t index = Find(parsed->number, name);
  // A name already held keeps its entry, and so its duration.
  if (Holds(index, parsed->number, name)) return;
  if (arena_.size() + name.size() > std::numeric_limits<uint32_t>::max()) Compact();
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index),
                  Entry{parsed->number, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(name.size()),
                        static_cast<uint32_t>(parsed->prefix), kUnknownDuration});
  arena_.append(name);
}

void SegmentIndex::Erase(std::string_view name) {
  std::optional<SegmentName> parsed = ParseSegmentName(name);
  if (!parsed) return;
  const size_t at = Find(parsed->number, name);
  if (!Holds(at, parsed->number, name)) return;
  garbage_ += entries_[at].length;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  // In an arena of 200000 bytes, 100000 of garbage stay and one more triggers the rewrite.
  if (garbage_ > 65536 && garbage_ > arena_.size() / 2) Compact();
}

void SegmentIndex::KeepDurations(const SegmentIndex& before) {
  // Both in the same order: one walk.
  size_t j = 0;
  // With numbers 1, 2, 4 in before and 2, 3, 4 here, j stops at 2, then at 4 for both 3 and 4; 3
  // finds no match and keeps its own duration.
  for (Entry& e : entries_) {
    while (j < before.entries_.size() && before.Less(before.entries_[j], e, *this)) ++j;
    if (j == before.entries_.size()) break;
    const Entry& b = before.entries_[j];
    if (b.number == e.number && before.NameOf(b) == NameOf(e)) e.duration = b.duration;
  }
}

void SegmentIndex::swap(SegmentIndex& other) noexcept {
  entries_.swap(other.entries_);
  arena_.swap(other.arena_);
  std::swap(garbage_, other.garbage_);
  // The reservation goes with its block, so SegmentListing::ReadWhole reserves again after
  // swapping.
  std::swap(reserved_bytes_, other.reserved_bytes_);
}

void SegmentIndex::Clear() {
  entries_.clear();
  arena_.clear();
  garbage_ = 0;
}

void SegmentIndex::Reserve(size_t names) {
  // "<HH-MM-SS>_<DD-MM-YYYY>_videoFragment_<n>.ts": 38 bytes with a
  // one-digit n; room for six digits more.
  constexpr size_t kNameBytes = 44;
  reserved_bytes_ = names * kNameBytes;
  entries_.reserve(names);
  arena_.reserve(reserved_bytes_);
}

void SegmentIndex::Compact() {
  std::string arena;
  arena.reserve(std::max(arena_.size() - garbage_, reserved_bytes_));
  for (Entry& e : entries_) {
    uint32_t offset = static_cast<uint32_t>(arena.size());
    // NameOf still needs the old offset and the old arena_, so both are replaced only after the
    // copying.
    arena.append(NameOf(e));
    e.offset = offset;
  }
  arena_ = std::move(arena);
  garbage_ = 0;
}

size_t SegmentIndex::ListedCount() const {
  size_t n = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Counts the last entry of each run of equal numbers, as ForEachListed picks it: 5, 5, 6 give
    // 2.
    if (i + 1 == entries_.size() || entries_[i + 1].number != entries_[i].number) ++n;
  }
  return n;
}

}  // namespace gens
