#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gens {

// The number of a segment name: an optional "+" or "-", then decimal
// digits; leading zeros are allowed. Values beyond the signed 64-bit range
// give the nearest end of it; any other text gives 0.
int64_t ParseSegmentNumber(std::string_view text);

struct SegmentName {
  int64_t number = 0;
  size_t prefix = 0;  // length of the prefix: the text before the third "_"
};

// Splits a directory entry name the way the listing does. Segment files are
// named <HH-MM-SS>_<DD-MM-YYYY>_videoFragment_<n>.ts; any name that contains
// ".ts" and at least three "_" counts: the text after the third "_", up to
// the next "_" and then cut at its first ".", is the number. Nothing for
// other names.
std::optional<SegmentName> ParseSegmentName(std::string_view name);

// The segment names of one directory, ordered by number and, among equal
// numbers, by name. Names live in one block of memory, so that a directory
// of 100 000 segments costs a few megabytes and no allocation per name.
class SegmentIndex {
 public:
  // Adds a name without keeping the order (Sort restores it); names that
  // are not segment names are ignored.
  void Add(std::string_view name);
  void Sort();
  // Adds or removes one name keeping the order; adding a name that is
  // there, or removing one that is not, changes nothing.
  void Insert(std::string_view name);
  void Erase(std::string_view name);
  void Clear();
  // Makes room for that many names of the recorder's own length, kept
  // through Clear and whole readings, so that an index growing by a name a
  // minute moves to larger blocks only once it holds more.
  void Reserve(size_t names);

  // Calls fn(prefix, number) once per number, in ascending order, with the
  // prefix of the name that sorts last among the names of that number.
  template <typename Fn>
  void ForEachListed(Fn&& fn) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 < entries_.size() && entries_[i + 1].number == entries_[i].number) continue;
      const Entry& e = entries_[i];
      fn(std::string_view(arena_).substr(e.offset, e.prefix), e.number);
    }
  }
  // How many names ForEachListed gives.
  size_t ListedCount() const;
  // How many segment names are held, duplicates of a number included.
  size_t size() const { return entries_.size(); }

  // Where name is held, if it is.
  std::optional<size_t> Position(std::string_view name) const;
  // The i-th name in the order of number, then name.
  std::string_view name(size_t i) const { return NameOf(entries_[i]); }
  std::string_view prefix(size_t i) const { return name(i).substr(0, entries_[i].prefix); }
  int64_t number(size_t i) const { return entries_[i].number; }
  // The seconds of media the i-th segment holds, as the playlist states
  // them; NaN until set. Kept with the name through Insert and Erase of
  // others, and through a whole reading with KeepDurations.
  float duration(size_t i) const { return entries_[i].duration; }
  void set_duration(size_t i, float seconds) { entries_[i].duration = seconds; }
  // Takes the durations of the names that before holds too.
  void KeepDurations(const SegmentIndex& before);
  void swap(SegmentIndex& other) noexcept;

 private:
  struct Entry {
    int64_t number;
    uint32_t offset;  // of the name in arena_
    uint32_t length;
    uint32_t prefix;
    float duration;
  };
  std::string_view NameOf(const Entry& e) const { return std::string_view(arena_).substr(e.offset, e.length); }
  bool Less(const Entry& a, const Entry& b) const;
  // a of this index before b of b_index.
  bool Less(const Entry& a, const Entry& b, const SegmentIndex& b_index) const;
  // Where an entry of number and name is or would go.
  size_t Find(int64_t number, std::string_view name) const;
  bool Holds(size_t at, int64_t number, std::string_view name) const;
  void Compact();

  std::vector<Entry> entries_;
  std::string arena_;
  size_t garbage_ = 0;         // bytes of arena_ held by erased names
  size_t reserved_bytes_ = 0;  // of arena_, by Reserve
};

// "<prefix>_<number>.ts" appended to out.
void AppendListedName(std::string& out, std::string_view prefix, int64_t number);

}  // namespace gens
