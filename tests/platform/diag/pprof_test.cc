// google-pprof, an independent reader, reads the profiles that the listener
// of a running program serves: a CPU profile fetched as a file and read
// with the program, the same through pprof's own remote mode (which looks
// symbols up through /debug/pprof/symbol), and the heap samples.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/platform/diag/http_client.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using testsupport::ShellQuote;

const std::string kPeer = (testsupport::BuildDir() / "tests" / "diag_peer").string();

// The peer program, with heap sampling on. It ends when its standard input
// closes; the destructor closes it and reaps the process.
class Peer {
 public:
  Peer() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("TCMALLOC_SAMPLE_PARAMETER=", 0) != 0) env_text.emplace_back(*e);
    }
    env_text.emplace_back("TCMALLOC_SAMPLE_PARAMETER=65536");
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string path = kPeer;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // The first line is "port N".
    std::string line;
    char c;
    while (line.size() < 64 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~Peer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

TEST(DiagPprof, ReadsTheCpuProfileWithTheProgramsOwnFunctions) {
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  testsupport::TempDir tmp;
  // Remote mode: pprof fetches the profile itself and names the addresses
  // through POST /debug/pprof/symbol, without the binary.
  auto remote = testsupport::Run("PPROF_TMPDIR=" + ShellQuote(tmp.path().string()) +
                                 " google-pprof --text --seconds=2 " + ShellQuote(peer.Url("/debug/pprof/profile")));
  ASSERT_EQ(remote.status, 0) << remote.output;
  EXPECT_THAT(remote.output, HasSubstr("kvpeer::ChecksumBlock"));
  EXPECT_THAT(remote.output, HasSubstr("kvpeer::SpinChecksums"));

  // Local mode on the profile pprof saved: the binary's symbol table.
  std::string saved;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) saved = entry.path().string();
  ASSERT_FALSE(saved.empty());
  auto local = testsupport::Run("google-pprof --text " + ShellQuote(kPeer) + " " + ShellQuote(saved));
  ASSERT_EQ(local.status, 0) << local.output;
  EXPECT_THAT(local.output, HasSubstr("kvpeer::ChecksumBlock"));
}

TEST(DiagPprof, ReadsTheHeapAndItsGrowth) {
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  diagtest::Reply heap = diagtest::Get(peer.port(), "/debug/pprof/heap");
  if (heap.status == 501) GTEST_SKIP() << heap.body;  // a build without tcmalloc
  ASSERT_EQ(heap.status, 200) << heap.body;
  diagtest::Reply growth = diagtest::Get(peer.port(), "/debug/pprof/allocs");
  ASSERT_EQ(growth.status, 200) << growth.body;

  testsupport::TempDir tmp;
  for (const auto& [name, body] : {std::pair{"heap", heap.body}, std::pair{"allocs", growth.body}}) {
    auto file = tmp.path() / name;
    testsupport::WriteFile(file, body);
    auto read = testsupport::Run("google-pprof --text " + ShellQuote(kPeer) + " " + ShellQuote(file.string()));
    ASSERT_EQ(read.status, 0) << name << "\n" << read.output;
    EXPECT_THAT(read.output, HasSubstr("Total:")) << name;
    EXPECT_THAT(read.output, HasSubstr("kvpeer::HoldBuffers")) << name << "\n" << read.output;
  }
}

}  // namespace
