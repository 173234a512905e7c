#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace gens {

struct DirEntries {
  // Entry names, files and directories alike, without "." and "..", in
  // the order the file system gives them (not sorted).
  std::vector<std::string> names;
  // The failure that stopped the reading, if any; names then holds what
  // was read before it. Texts as "open <path>: no such file or directory"
  // or "readdirent <path>: not a directory".
  base::Error err;
};

// Reads the names of the entries of the directory path.
DirEntries ReadDirNames(const std::string& path);

}  // namespace gens
