#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gens {

// The segment names of the directory path in recording order.
//
// Segment files are named <HH-MM-SS>_<DD-MM-YYYY>_videoFragment_<n>.ts.
// Every entry whose name contains ".ts" anywhere is split at "_": names
// with fewer than three underscores are skipped; the text before the third
// underscore is the prefix, and the text after it, up to the next "_" and
// then cut at its first ".", is the number. Names are ordered by number;
// of several names with one number, the one that sorts last byte-wise is
// kept. Each comes back rebuilt as "<prefix>_<number>.ts".
//
// A directory that cannot be read logs one line and lists what was read
// before the failure (nothing when it cannot be opened).
std::vector<std::string> StringDirEntryList(const std::string& path);

// The number of a segment name: an optional "+" or "-", then decimal
// digits; leading zeros are allowed. Values beyond the signed 64-bit range
// give the nearest end of it; any other text gives 0.
int64_t ParseSegmentNumber(std::string_view text);

}  // namespace gens
