// The camera list: config::ParseCamerasYAML reads
// <dir>/kestrelvault/writer/internal/config/source.yaml.
//
// Input: the file's content, written under a temporary directory.
//
// Invariants:
//  - no exception of the YAML reader escapes, whatever the file holds;
//  - a failure is an error with a text, and no list;
//  - no camera password of the file reaches the error text (checked where
//    no quote runs over a line, so that a line "name: URL" is a camera).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/temp_dir.h"
#include "internal/config/config.h"

namespace {

const std::string& BaseDir() {
  static const kvfuzz::TempDir dir("kv-fuzz-cameras");
  static const bool made =
      std::filesystem::create_directories(std::filesystem::path(config::CamerasYAMLPath(dir.path())).parent_path());
  (void)made;
  return dir.path();
}

void WriteList(std::string_view content) {
  const std::string path = config::CamerasYAMLPath(BaseDir());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) std::abort();
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// The passwords of the URLs written as values: on a line "name: URL"
// whose name is plain (no quotes, brackets or "?"), what follows "://" and
// "user:" up to the last "@" of the URL's authority.
std::vector<std::string_view> Passwords(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos ||
        line.substr(0, sep).find_first_of("\"'[]{}?&*!|>%@`#,") != std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(sep + 2);
    size_t scheme = value.find("://");
    if (scheme == std::string_view::npos) continue;
    std::string_view authority = value.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?# \t\r\"'"));
    size_t end = authority.rfind('@');
    size_t colon = authority.find(':');
    if (end == std::string_view::npos || colon == std::string_view::npos || colon > end) continue;
    out.push_back(authority.substr(colon + 1, end - colon - 1));
  }
  return out;
}

// Whether some line leaves a quote open: an odd count of ' or of ".
bool QuoteRunsOn(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (std::count(line.begin(), line.end(), '\'') % 2 != 0 || std::count(line.begin(), line.end(), '"') % 2 != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  WriteList(content);
  auto [cameras, err] = config::ParseCamerasYAML(BaseDir());
  if (!err) return 0;
  KV_FUZZ_CHECK(cameras.empty());
  KV_FUZZ_CHECK(!err.Text().empty());
  // A quoted text that runs over several lines hides which text is a URL.
  if (QuoteRunsOn(content)) return 0;
  const std::string text = err.Text();
  for (std::string_view password : Passwords(content)) {
    // Short ones could stand in the text by chance, and so could one that
    // is also written somewhere else (a camera name).
    if (password.size() < 6 || content.find(password) != content.rfind(password)) continue;
    if (text.find(password) == std::string::npos) continue;
    // Still there with the password written over: it is part of the
    // message itself ("character: " holds "racter:").
    std::string masked(content);
    masked.replace(masked.find(password), password.size(), password.size(), '\x01');
    WriteList(masked);
    auto [masked_cameras, masked_err] = config::ParseCamerasYAML(BaseDir());
    KV_FUZZ_CHECK_MSG(masked_err.Text().find(password) != std::string::npos, "password in: " + text);
  }
  return 0;
}
