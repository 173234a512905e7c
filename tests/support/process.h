#pragma once

// A child process whose output a test reads while it runs: the recorder,
// democam, or a GStreamer server.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Process {
 public:
  struct Options {
    std::vector<std::string> argv;           // argv[0] is the program's path
    std::map<std::string, std::string> env;  // added to the test's environment
    std::string cwd;                         // empty: the test's
    bool merge_stderr = false;               // standard error into the output
  };

  explicit Process(Options options);
  // Kills the child (SIGKILL) if it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a line of standard output (or standard error) matches re;
  // returns it, or nothing after timeout.
  std::optional<std::string> WaitForStdout(const std::regex& re, std::chrono::milliseconds timeout);
  std::optional<std::string> WaitForStderr(const std::regex& re, std::chrono::milliseconds timeout);

  // Everything read so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Sends sig to the child.
  void Signal(int sig);
  // Waits for the child to end; its exit status, 128 + signal number when a
  // signal ended it, or nothing after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  struct Stream {
    std::string text;
    int fd = -1;
    bool ended = false;  // the reader has seen the end of the pipe
    std::thread reader;
  };
  void Read(Stream* stream);
  std::optional<std::string> WaitFor(const Stream& stream, const std::regex& re, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stream out_;
  Stream err_;
};

}  // namespace testsupport
