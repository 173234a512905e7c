#include "internal/procRTSP/cut_uri.h"

namespace procRTSP {

std::string CutURI(std::string_view URI) {
  size_t slash = URI.rfind('/');
  return std::string(slash == std::string_view::npos ? URI : URI.substr(slash + 1));
}

}  // namespace procRTSP
