#pragma once

#include <optional>
#include <string>

#include "platform/base/error.h"

namespace base {

struct FileContent {
  std::optional<std::string> content;  // nothing when the file is not there
  Error err;
};

// The whole content of the file at path. A file that is not there gives
// neither content nor error; any other failure gives "open <path>: reason"
// or "read <path>: reason".
FileContent ReadWholeFile(const std::string& path);

}  // namespace base
