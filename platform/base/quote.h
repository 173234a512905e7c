#pragma once

#include <string>
#include <string_view>

namespace base {

// A text in double quotes for an error message: '"' and '\' escaped with a
// backslash, control bytes written as \xNN, so that whatever a camera or a
// file holds shows up on one readable line.
std::string Quote(std::string_view s);

}  // namespace base
