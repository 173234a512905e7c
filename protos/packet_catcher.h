#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace protos {

// The naming record of one camera session: where its segments go and the
// name of the next one. Segment names are
//
//   <Path>/<HH-MM-SS_DD-MM-YYYY>_<Name>_<Number>.ts
//
// with the local time at which the name was made and a running number
// from 0. The segment listing splits names at "_", so neither the time
// stamp (beyond its own one "_") nor Name holds that character.
//
// The record has no lock: one task at a time uses it.
struct FileName {
  std::string Path;     // <dir>/data/<camera id>/<resolution>, no trailing "/"
  std::string TimeNow;  // time stamp of the most recent name
  std::string Name;     // "videoFragment"
  int64_t Number = -1;  // number of the most recent name; -1 before the first
  double Duration = 0;  // nominal segment length in seconds

  // Advances Number by one, reads the local clock into TimeNow and returns
  // the full path of the next segment. Touches no file. A record made
  // without a resolution (empty Path) yields the empty text, which no file
  // can be opened under.
  std::string SetNumNTime();
};

// A new record for the camera dir/data/URI, with segments in the directory
// of the first entry of resolutions and period minutes long. Nothing is
// trimmed or checked: an empty dir puts the tree at the root, a dir ending
// in "/" keeps the doubled separator. resolutions must not be empty; when
// it is, Path stays empty and the record names no segment. Touches no file.
FileName CreateFileName(std::string_view dir, std::span<const std::string> resolutions, std::string_view URI,
                        int64_t period);

// The local time of now as HH-MM-SS_DD-MM-YYYY, as used in segment names.
std::string TimeStamp();

// The local time fields of a time stamp of that form (tm_hour, tm_min,
// tm_sec, tm_mday, tm_mon from 0, tm_year from 1900; the others 0), or
// nothing when text is not exactly 19 characters of it with every field in
// range (second 60 allowed for a leap second). The day is not checked
// against the month's length.
std::optional<std::tm> ParseTimeStamp(std::string_view text);

}  // namespace protos
