#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "protos/gens/segment_index.h"

namespace gens {

// The segment names of the directory path, one per number, in number
// order. (The media playlist lists every segment instead, runs apart:
// RunArranger.)
//
// Every entry whose name contains ".ts" anywhere is split at "_": names
// with fewer than three underscores are skipped; the text before the third
// underscore is the prefix, and the text after it, up to the next "_" and
// then cut at its first ".", is the number (ParseSegmentName). Names are
// ordered by number; of several names with one number, the one that sorts
// last byte-wise is kept. Each comes back rebuilt as "<prefix>_<number>.ts".
//
// A directory that cannot be read logs one line and lists what was read
// before the failure (nothing when it cannot be opened).
std::vector<std::string> StringDirEntryList(const std::string& path);

// The same reading into index (cleared first), with the same log line.
// False when the directory could not be read whole.
bool ReadSegmentIndex(const std::string& path, SegmentIndex& index, struct stat* st = nullptr);

}  // namespace gens
