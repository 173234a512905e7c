#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace base {

// The system's reason for errnum in lower case: "no such file or directory",
// "no space left on device", "invalid argument".
std::string ErrnoText(int errnum);

// An error of a file operation: "op path: reason", as in
// "open /srv/rec/data/cam1/1280x720/x.ts: permission denied".
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace base
