#pragma once

// Helpers shared by the tests: temporary directories, child processes and
// the places of the source and build trees.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The repository and build directories of this build.
std::filesystem::path SourceDir();
std::filesystem::path BuildDir();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int status = -1;     // exit status, or -1 when the command did not exit
  std::string output;  // standard output and standard error together
};

// Runs command through /bin/sh and collects what it prints.
CommandResult Run(const std::string& command);

// Runs body in a forked child with its standard error captured: the exit
// status (-1 unless it exited) and what it printed. For code that ends the
// process, such as a fatal error.
CommandResult RunInChild(const std::function<void()>& body);

// Quotes text for /bin/sh.
std::string ShellQuote(const std::string& text);

// Reads or writes a whole file.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// The lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testsupport
