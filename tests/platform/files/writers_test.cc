#include "platform/files/writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "platform/mpegts/buffered_writer.h"
#include "tests/support/support.h"

namespace files {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Waits until every call f has queued so far has been made (for 30 s at
// most: a test fails rather than hangs on calls that are never made).
void WaitForCalls(QueuedFile& f) {
  auto made = std::make_shared<std::promise<void>>();
  f.AfterCalls([made] { made->set_value(); });
  EXPECT_EQ(made->get_future().wait_for(30s), std::future_status::ready) << "calls not made";
}

// The size of the file at path once it holds size bytes, or when within
// has passed.
uintmax_t SizeOnceReached(const std::string& path, uintmax_t size, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (fs::file_size(path) < size && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return fs::file_size(path);
}

// A FIFO where a segment should be: it opens at once for reading and
// writing, takes one pipe's worth (64 KiB) and then holds every write up
// until someone reads it.
class Fifo {
 public:
  explicit Fifo(fs::path path) : path_(std::move(path)) { EXPECT_EQ(mkfifo(path_.c_str(), 0666), 0); }
  const fs::path& path() const { return path_; }
  // Reads everything written into it from now on, until destroyed. The
  // read end does not wait for a writer, nor ends when there is none: the
  // writer thread may not have opened the FIFO yet, or may have closed it
  // already (when its writes had failed).
  void Unblock() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    reader_ = std::thread([this, fd] {
      char buf[65536];
      while (!done_) {
        if (::read(fd, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(fd);
    });
  }
  ~Fifo() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  fs::path path_;
  std::atomic<bool> done_ = false;
  std::thread reader_;
};

TEST(WritersTest, EachFilesCallsInOrderAndItsBytesWhole) {
  testsupport::TempDir dir;
  Writers writers({.threads = 2});
  constexpr int kFiles = 6;
  std::vector<std::unique_ptr<QueuedFile>> files;
  std::vector<std::vector<uint8_t>> expected(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(std::make_unique<QueuedFile>());
    files.back()->Bind(&writers, "cam" + std::to_string(i));
  }
  // Two segments a file, blocks of odd sizes; the second segment truncates
  // nothing of the first.
  for (int seg = 0; seg < 2; ++seg) {
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_FALSE(files[i]->Open((dir.path() / fmt::format("{}_{}.ts", i, seg)).string()));
    }
    for (size_t k = 0; k < 40; ++k) {
      for (int i = 0; i < kFiles; ++i) {
        auto block = Bytes(1000 + 37 * k + i, static_cast<uint8_t>(k + i + seg));
        ASSERT_FALSE(files[i]->WriteOut(block));
        if (seg == 1) expected[i].insert(expected[i].end(), block.begin(), block.end());
      }
    }
    for (int i = 0; i < kFiles; ++i) ASSERT_FALSE(files[i]->Close());
  }
  for (auto& f : files) WaitForCalls(*f);
  for (int i = 0; i < kFiles; ++i) {
    std::string text = testsupport::ReadFile(dir.path() / fmt::format("{}_1.ts", i));
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()), expected[i]) << i;
  }
  EXPECT_TRUE(writers.Drain(std::chrono::steady_clock::now() + 1s));
}

// The muxer's way: a buffer per file whose full blocks go into the queue
// themselves and come back from the shared pool for other files, some
// handed over part-full (a flush), then refilled past that length. Every
// file gets its bytes whole and in order, and every buffer keeps its size.
TEST(WritersTest, BuffersHandedOverWholeThroughThePool) {
  testsupport::TempDir dir;
  Writers writers({.threads = 2});
  constexpr int kFiles = 4;
  constexpr size_t kBlock = 1000;
  std::vector<std::unique_ptr<QueuedFile>> files;
  std::vector<std::unique_ptr<mpegts::BufferedWriter>> buffers;
  std::vector<std::vector<uint8_t>> expected(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(std::make_unique<QueuedFile>());
    files.back()->Bind(&writers, "cam" + std::to_string(i));
    ASSERT_FALSE(files.back()->Open((dir.path() / fmt::format("{}.ts", i)).string()));
    buffers.push_back(std::make_unique<mpegts::BufferedWriter>(files.back().get(), kBlock));
  }
  for (size_t k = 0; k < 200; ++k) {
    for (int i = 0; i < kFiles; ++i) {
      auto bytes = Bytes(1 + (k * 211 + i * 97) % 2500, static_cast<uint8_t>(k * 7 + i));
      ASSERT_FALSE(buffers[i]->Write(bytes));
      expected[i].insert(expected[i].end(), bytes.begin(), bytes.end());
      if ((k + i) % 5 == 0) {
        ASSERT_FALSE(buffers[i]->Flush());
      }
      ASSERT_EQ(buffers[i]->size(), kBlock);
    }
  }
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_FALSE(buffers[i]->Flush());
    ASSERT_FALSE(files[i]->Close());
  }
  for (auto& f : files) WaitForCalls(*f);
  for (int i = 0; i < kFiles; ++i) {
    std::string text = testsupport::ReadFile(dir.path() / fmt::format("{}.ts", i));
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()), expected[i]) << i;
  }
}

// A write that the disk holds up holds one writer thread: the other files
// are written and closed meanwhile, and the exit's drain gives up on the
// held one at its deadline instead of waiting for it.
TEST(WritersTest, AHeldCallHoldsOnlyItsOwnFile) {
  testsupport::TempDir dir;
  Fifo fifo(dir.path() / "held.ts");
  Writers writers({.threads = 2});
  QueuedFile held, free;
  held.Bind(&writers, "held");
  free.Bind(&writers, "free");
  ASSERT_FALSE(held.Open(fifo.path().string()));
  auto block = Bytes(64 << 10, 0);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(held.WriteOut(block));

  const std::string path = (dir.path() / "free.ts").string();
  ASSERT_FALSE(free.Open(path));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(free.WriteOut(block));
  ASSERT_FALSE(free.Close());
  WaitForCalls(free);
  EXPECT_EQ(fs::file_size(path), 10u * block.size());
  EXPECT_GT(writers.LongestCall(), 0s);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(writers.Drain(start + 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  fifo.Unblock();
  ASSERT_FALSE(held.Close());
  EXPECT_TRUE(writers.Drain(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(writers.LongestCall(), 0s);
}

// Writes wait in the line for others, but never for ever: a call that is
// awaited and a drain take every write before them whatever its age, and
// a lone write with nothing queued after it is written once due, also
// while the other thread is held by a write that does not return.
TEST(WritersTest, GatheredWritesAreWrittenWhenAwaitedOrDue) {
  testsupport::TempDir dir;
  const auto block = Bytes(4096, 7);
  {
    Writers writers({.threads = 1, .gather = std::chrono::hours(1)});
    std::this_thread::sleep_for(100ms);  // its thread waits for work, as in a running recorder
    QueuedFile f;
    f.Bind(&writers, "cam");
    const std::string path = (dir.path() / "awaited.ts").string();
    ASSERT_FALSE(f.Open(path));
    ASSERT_FALSE(f.WriteOut(block));
    WaitForCalls(f);
    EXPECT_EQ(fs::file_size(path), block.size());
    ASSERT_FALSE(f.WriteOut(block));
    EXPECT_TRUE(writers.Drain(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(fs::file_size(path), 2 * block.size());
    ASSERT_FALSE(f.Close());
  }

  {
    // A file already in the line: a write queued to it once the line is
    // due wakes a thread, without waiting for the stall watch's round.
    Writers writers({.threads = 1, .gather = 10ms});
    QueuedFile f;
    f.Bind(&writers, "cam");
    const std::string path = (dir.path() / "due.ts").string();
    ASSERT_FALSE(f.Open(path));
    WaitForCalls(f);
    std::this_thread::sleep_for(100ms);  // the thread waits for work again
    ASSERT_FALSE(f.WriteOut(block));
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(f.WriteOut(block));
    EXPECT_EQ(SizeOnceReached(path, 2 * block.size(), 300ms), 2 * block.size())
        << "a due line waited for the stall watch";
    ASSERT_FALSE(f.Close());
  }

  Fifo fifo(dir.path() / "held.ts");
  Writers writers({.threads = 2, .gather = 10ms});
  QueuedFile held, lone;
  held.Bind(&writers, "held");
  lone.Bind(&writers, "lone");
  ASSERT_FALSE(held.Open(fifo.path().string()));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(held.WriteOut(Bytes(64 << 10, 0)));
  const std::string path = (dir.path() / "lone.ts").string();
  ASSERT_FALSE(lone.Open(path));
  WaitForCalls(lone);
  ASSERT_FALSE(lone.WriteOut(block));
  EXPECT_EQ(SizeOnceReached(path, block.size(), 10s), block.size()) << "a due write waited for a call after it";
  fifo.Unblock();
  ASSERT_FALSE(held.Close());
  ASSERT_FALSE(lone.Close());
  EXPECT_TRUE(writers.Drain(std::chrono::steady_clock::now() + 10s));
}

// A file the disk is far behind for: past the limit its writes fail as a
// full disk's do, and keep failing; also for a file whose open waited
// behind the held one, once that open has been made.
TEST(WritersTest, WritesFailOnceTooMuchWaits) {
  testsupport::TempDir dir;
  Fifo fifo(dir.path() / "held.ts");
  Writers writers({.threads = 1, .max_waiting_bytes = size_t{1} << 20});
  const auto block = Bytes(64 << 10, 0);
  auto fill = [&block](QueuedFile& f) {
    base::Error err;
    int taken = 0;
    for (; taken < 100 && !err; ++taken) err = f.WriteOut(block);
    EXPECT_LE(taken * block.size(), (size_t{1} << 20) + 2 * block.size());
    return err.Text();
  };
  QueuedFile held, late;
  held.Bind(&writers, "held");
  late.Bind(&writers, "late");
  ASSERT_FALSE(held.Open(fifo.path().string()));
  // The pipe takes the first block; the thread is then held in the second
  // write, before any of the rest is queued (else it could skip them all
  // once they failed, and be free for the late file's open).
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(held.WriteOut(block));
  while (writers.LongestCall() < 50ms) std::this_thread::sleep_for(1ms);
  const std::string text = "write " + fifo.path().string() + ": the disk is more than 1 MiB behind";
  EXPECT_EQ(fill(held), text);
  EXPECT_EQ(held.WriteOut(block).Text(), text);

  const std::string late_path = (dir.path() / "late.ts").string();
  ASSERT_FALSE(late.Open(late_path));
  const std::string late_text = "write " + late_path + ": the disk is more than 1 MiB behind";
  EXPECT_EQ(fill(late), late_text);
  fifo.Unblock();
  WaitForCalls(late);
  EXPECT_EQ(late.WriteOut(block).Text(), late_text) << "the open made afterwards forgot the failure";
  ASSERT_FALSE(held.Close(QueuedFile::OnFailure::kIgnore));
  ASSERT_FALSE(late.Close(QueuedFile::OnFailure::kIgnore));
  EXPECT_TRUE(writers.Drain(std::chrono::steady_clock::now() + 10s));
}

// Made at once, the calls report their own errors as a segment file does.
TEST(WritersTest, WithoutWritersCallsAreMadeAtOnce) {
  testsupport::TempDir dir;
  QueuedFile f;
  const std::string missing = (dir.path() / "no" / "seg.ts").string();
  EXPECT_EQ(f.Open(missing).Text(), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(f.Close().Text(), "close " + missing + ": invalid argument");

  const std::string path = (dir.path() / "seg.ts").string();
  ASSERT_FALSE(f.Open(path));
  ASSERT_FALSE(f.WriteOut(Bytes(10, 1)));
  EXPECT_EQ(fs::file_size(path), 10u);
  bool ran = false;
  f.AfterCalls([&ran] { ran = true; });
  EXPECT_TRUE(ran);
  ASSERT_FALSE(f.Close());
}

const std::regex& LogPrefix() {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return prefix;
}

// The last two lines of a fatal end: the camera's log line (its date
// prefix taken off) and the panic line.
std::vector<std::string> FatalLines(const std::string& output) {
  std::vector<std::string> lines = testsupport::Lines(output);
  if (lines.size() < 2) return lines;
  return {std::regex_replace(lines[lines.size() - 2], LogPrefix(), ""), lines.back()};
}

// A failed queued call is the camera's fatal end, from the writer thread:
// an open at once, a write at the segment's close.
TEST(WritersDeathTest, AFailedCallIsTheCamerasFatalEnd) {
  testsupport::TempDir dir;
  const std::string missing = (dir.path() / "no" / "seg.ts").string();
  auto open = testsupport::RunInChild([&] {
    Writers writers;
    QueuedFile f;
    f.Bind(&writers, "gate");
    (void)f.Open(missing);
    WaitForCalls(f);
  });
  EXPECT_EQ(open.status, 2) << open.output;
  const std::string open_err = "open " + missing + ": no such file or directory";
  EXPECT_EQ(FatalLines(open.output), (std::vector<std::string>{"camera gate: " + open_err, "panic: " + open_err}))
      << open.output;

  // /dev/full takes the open and fails every write with ENOSPC. The write
  // fails quietly; later ones return its error; the close reports it.
  auto full = testsupport::RunInChild([] {
    Writers writers;
    QueuedFile f;
    f.Bind(&writers, "yard");
    (void)f.Open("/dev/full");
    (void)f.WriteOut(Bytes(100, 0));
    WaitForCalls(f);
    base::Error later = f.WriteOut(Bytes(100, 0));
    if (later.Text() != "write /dev/full: no space left on device") _exit(3);
    (void)f.Close();
    WaitForCalls(f);
  });
  EXPECT_EQ(full.status, 2) << full.output;
  const std::string full_err = "write /dev/full: no space left on device";
  EXPECT_EQ(FatalLines(full.output), (std::vector<std::string>{"camera yard: " + full_err, "panic: " + full_err}))
      << full.output;

  // On the exit path the same failure is dropped.
  auto quiet = testsupport::RunInChild([] {
    Writers writers;
    QueuedFile f;
    f.Bind(&writers, "yard");
    (void)f.Open("/dev/full");
    (void)f.WriteOut(Bytes(100, 0));
    (void)f.Close(QueuedFile::OnFailure::kIgnore);
    _exit(writers.Drain(std::chrono::steady_clock::now() + 5s) ? 0 : 4);
  });
  EXPECT_EQ(quiet.status, 0) << quiet.output;
}

// A call that has not returned after stall_after ends the process, naming
// the call, the path and the camera.
TEST(WritersDeathTest, AStalledCallEndsTheProcess) {
  testsupport::TempDir dir;
  Fifo fifo(dir.path() / "seg.ts");
  auto stalled = testsupport::RunInChild([&] {
    alarm(20);
    Writers writers({.threads = 2, .stall_after = 300ms});
    QueuedFile f;
    f.Bind(&writers, "gate");
    (void)f.Open(fifo.path().string());
    for (int i = 0; i < 3; ++i) (void)f.WriteOut(Bytes(64 << 10, 0));
    for (;;) pause();
  });
  EXPECT_EQ(stalled.status, 2) << stalled.output;
  const std::string err = "write " + fifo.path().string() + ": stalled for 300ms";
  EXPECT_EQ(FatalLines(stalled.output), (std::vector<std::string>{"camera gate: " + err, "panic: " + err}))
      << stalled.output;
}

}  // namespace
}  // namespace files
