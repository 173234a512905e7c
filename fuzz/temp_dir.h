#pragma once

// A temporary directory for the targets that go through files, made once
// per process and removed when it exits.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvfuzz {

class TempDir {
 public:
  explicit TempDir(const char* name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kvfuzz
