#pragma once

#include <string>
#include <string_view>

namespace procRTSP {

// The camera id: the text after the last "/" of the camera's URL, or the
// whole URL when it has none. Nothing is decoded, trimmed or checked, so a
// query stays in the id and a URL ending in "/" gives the empty id. A URL
// without a path gives its host and port, without user information.
std::string CutURI(std::string_view URI);

}  // namespace procRTSP
