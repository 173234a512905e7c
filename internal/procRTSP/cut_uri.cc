#include "internal/procRTSP/cut_uri.h"

namespace procRTSP {

std::string CutURI(std::string_view URI) {
  size_t slash = URI.rfind('/');
  std::string_view id = slash == std::string_view::npos ? URI : URI.substr(slash + 1);
  // A URL without a path ends in its authority: the id is the host and
  // port, never the user information, which may hold the camera's password.
  if (size_t scheme = URI.find("://"); scheme != std::string_view::npos && slash == scheme + 2) {
    if (size_t at = id.rfind('@'); at != std::string_view::npos) id.remove_prefix(at + 1);
  }
  return std::string(id);
}

}  // namespace procRTSP
