/*
 * Starts a child program and collects its output through two pipes, each drained by a thread of
 * its own. The readers append under mu_ and notify cv_; the waiting methods search the collected
 * text again after each wakeup. Wait reaps the child and keeps its status, and the destructor ends
 * a child that still runs, joins the readers and then closes the pipes.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

Process::Process(Options options) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts; a write end held
  // there would keep a reader from seeing the end. The copies dup2 makes in the child do not carry
  // the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that options.env replaces are skipped, so the child does not see the same
    // name twice.
    if (options.env.count(name) == 0) env_storage.push_back(entry);
  }
  for (auto& [k, v] : options.env) env_storage.push_back(k + "=" + v);
  // Pointers are taken only once env_storage is complete, since growing it could move the strings.
  // All of this precedes fork because the child of a threaded process should not allocate before
  // execve.
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child ends with the test binary, also when a timeout kills it
    // before its destructors run; checked again in case the parent was
    // already gone before the request.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    // When merged, the separate error pipe has no writer left after execve, and its reader ends at
    // once with empty text.
    dup2(options.merge_stderr ? out[1] : err[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // A new process group, so that the test can end the child's children.
    setpgid(0, 0);
    // Runs after chdir, so a relative argv[0] is resolved from cwd; PATH is not searched. If it
    // fails, Wait reports 127.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent's write ends must go, or read would never report the end of the output.
  close(out[1]);
  close(err[1]);
  out_.fd = out[0];
  err_.fd = err[0];
  out_.reader = std::thread([this] { Read(&out_); });
  err_.reader = std::thread([this] { Read(&err_); });
}

Process::~Process() {
  if (!Wait(std::chrono::milliseconds(0))) {
    kill(-pid_, SIGKILL);
    // Reaches the child even if it has not yet called setpgid and the group does not exist.
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // The readers use the descriptors until they finish, so joining comes before closing.
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
  close(out_.fd);
  close(err_.fd);
}

void Process::Read(Stream* stream) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(stream->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that every write end is closed; an error other than an interruption ends the stream
    // too.
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    stream->text.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  stream->ended = true;
  cv_.notify_all();
}

// Searches from the beginning of the text each time, so a line printed before the call counts, and
// repeated calls with the same pattern return the same line.
std::optional<std::string> Process::WaitFor(const Stream& stream, const std::regex& re,
                                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    std::istringstream in(stream.text);
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, re)) return line;
    }
    // The lock is held from the search until the wait begins, so no notification is lost in
    // between. After a timeout the text is searched once more, as output may have arrived just
    // before the deadline.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      std::istringstream again(stream.text);
      for (std::string line; std::getline(again, line);) {
        if (std::regex_search(line, re)) return line;
      }
      return std::nullopt;
    }
  }
}

std::optional<std::string> Process::WaitForStdout(const std::regex& re, std::chrono::milliseconds timeout) {
  return WaitFor(out_, re, timeout);
}

std::optional<std::string> Process::WaitForStderr(const std::regex& re, std::chrono::milliseconds timeout) {
  return WaitFor(err_, re, timeout);
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_.text;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_.text;
}

void Process::Signal(int sig) { kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What the child wrote last may still be in the pipes: once it has
      // ended, its output is whole only when the readers have seen the end.
      // A grandchild that keeps the pipes open is not waited for long.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [this] { return out_.ended && err_.ended; });
      return status_;
    }
    if (r < 0) return std::nullopt;
    // Checked after waitpid, so a timeout of 0 still polls once, as the destructor needs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
