#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace gens {

// Calls fn with the name of every entry of the directory path, files and
// directories alike, "." and ".." left out, in the order the file system
// gives them. Returns the failure that stopped the reading, if any, after
// the names read before it: "open <path>: no such file or directory",
// "readdirent <path>: not a directory". When st is given and the directory
// could be opened, it receives the opened directory's status.
base::Error ForEachDirEntry(const std::string& path, const std::function<void(std::string_view name)>& fn,
                            struct stat* st = nullptr);

}  // namespace gens
