#pragma once

// The segment files' calls (open, write, close) made on threads of their
// own. A call that the disk holds up (a hung network mount, a FIFO where a
// segment should be) then holds one writer thread, never a thread that
// serves cameras' sockets and timers; and a call that has not returned
// after 30 s ends the process with "write <path>: stalled for 30s" (or
// open, close), naming the camera, instead of leaving every camera behind
// it silently stopped.
//
//   io thread (muxer, under its lock)        writer thread
//   Open(path) ------------------- queue --> open(2)
//   WriteOutBlock(64 KiB block) -- queue --> write(2)
//   Close() ---------------------- queue --> close(2)
//
// Each file's calls are made one at a time in the order they were queued;
// different files' calls on whichever writer thread is free, so a blocked
// call holds one thread and the other files go on with the others.
//
// Writes are gathered: a write wakes no writer thread until the oldest
// work in the line has waited Options::gather or Options::gather_jobs
// jobs have come since a thread last took from it, and a thread once awake
// takes everything the line holds. So at many cameras one wake-up makes
// tens of writes, where waking a thread for each 64 KiB block cost as much
// as the copy into the page cache. Every other call (open, close, the
// calls' end that a caller awaits) and a drain wake a thread at once. No
// work waits much past gather: the next call queued after it, or the stall
// watch within a second, wakes a thread.
//
// A full block is not copied: the muxer's buffer itself goes into the
// queue, and the muxer goes on with a written-out block from a pool that
// all files share. A camera holds one block (the one it fills) whatever
// its writes do; the pool keeps a few for the writes in flight.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"
#include "platform/mpegts/buffered_writer.h"

namespace files {

struct FileState;
struct Job;

class Writers {
 public:
  struct Options {
    size_t threads = 4;
    // A call running this long ends the process.
    std::chrono::milliseconds stall_after{30000};
    // What one file may have queued and not yet written. Past it the file's
    // writes fail as a full disk's do: a disk this far behind loses the
    // rest of the segment instead of the process growing without bound.
    size_t max_waiting_bytes = size_t{32} << 20;
    // How long a write may wait in the line for others before it wakes a
    // writer thread (zero: at once), and how many jobs may gather: the
    // count bounds the blocks held in the line at many cameras (16 of
    // 64 KiB), the time the wait of a few cameras' writes.
    std::chrono::milliseconds gather{50};
    size_t gather_jobs = 16;
  };

  Writers();
  explicit Writers(Options options);
  // Makes every queued call, then stops the threads.
  ~Writers();
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  // Waits until every queued call has been made, leaving out the files
  // whose call has stalled or failed (the process is ending for them).
  // False when the deadline came first.
  bool Drain(std::chrono::steady_clock::time_point deadline);

  // How long the longest call running now has run; zero when none runs.
  std::chrono::steady_clock::duration LongestCall() const;

  const Options& options() const { return options_; }

  // A block of size bytes to fill, from the pool when it has one.
  std::vector<uint8_t> TakeBlock(size_t size);
  // Puts a written-out block back into the pool, or frees it once the
  // pool holds kPooledBlocks: about the blocks in flight at once with
  // writes gathered (gather_jobs, and what comes while they are written),
  // so that no block is allocated and freed again for each write.
  void GiveBack(std::vector<uint8_t> block);
  static constexpr size_t kPooledBlocks = 32;

 private:
  friend class QueuedFile;
  struct Slot;

  void Register(const std::shared_ptr<FileState>& file);
  void Unregister(const FileState* file);
  // A job has been queued: file goes into the line (null when it is in
  // the line or being run already); wakes a thread when the line is due,
  // made due now by an urgent call or a drain.
  void Queued(std::shared_ptr<FileState> file, bool urgent);
  // Under mu_: whether to wake a thread for the line, marking that one is
  // on its way. Yes when the line is due (hurried, its oldest entry has
  // waited gather, or gather_jobs jobs have come since it was last taken
  // from), a thread waits and none is on its way.
  bool WakeDue(std::chrono::steady_clock::time_point now);
  // Makes at most kJobsPerTurn of file's jobs; true when it has more.
  bool RunTurn(Slot& slot, const std::shared_ptr<FileState>& file);
  void Run(Slot& slot);
  void Make(Slot& slot, const std::shared_ptr<FileState>& file, Job& job);
  void Watch();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;        // work for the writer threads
  std::condition_variable watch_cv_;  // the watcher's stop
  struct Waiting {
    std::shared_ptr<FileState> file;
    std::chrono::steady_clock::time_point since;
  };
  // Guarded by mu_.
  std::deque<Waiting> ready_;  // files with jobs, none of them being run
  bool hurry_ = false;         // the line is due whatever its age
  size_t gathered_ = 0;        // jobs queued since a thread last took from it
  size_t idle_ = 0;            // threads waiting for a wake-up
  bool waking_ = false;        // one is on its way
  std::vector<std::shared_ptr<FileState>> files_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
  std::thread watcher_;
  std::mutex pool_mu_;
  std::vector<std::vector<uint8_t>> pool_;  // guarded by pool_mu_
};

// One camera's segment file. With writers its calls are queued to them;
// without (tests, benchmarks, tools), each call is made at once on the
// caller's thread. Not thread-safe: one owner calls it (the muxer, under
// its lock); only AfterCalls may come from anywhere.
class QueuedFile final : public mpegts::Output {
 public:
  // What a queued Close does when the segment has failed.
  enum class OnFailure {
    kFatal,   // the camera's fatal end, from the writer thread
    kIgnore,  // the exit path: the process is ending anyway
  };

  QueuedFile();
  // Closes a file still open, reporting nothing.
  ~QueuedFile() override;
  QueuedFile(const QueuedFile&) = delete;
  QueuedFile& operator=(const QueuedFile&) = delete;

  // Where the calls go from now on (null: made at once), and the camera a
  // failure names. Only while no file is open.
  void Bind(Writers* writers, std::string camera);

  // Opens path: read and write, created or truncated, 0666 before the
  // umask. Made at once, its error comes back ("open <path>: <reason>");
  // queued, an open that fails is the camera's fatal end.
  base::Error Open(std::string_view path);
  // Writes all of data after what came before. Queued, data is copied; the
  // error of a write or open that failed earlier comes back once the
  // writer has met it, and nothing more is written into that segment.
  base::Error WriteOut(h264::ByteView data) override;
  // The same for the first len bytes of block; queued, the block itself
  // goes into the queue and one of the same size from the writers' pool
  // takes its place.
  base::Error WriteOutBlock(std::vector<uint8_t>& block, size_t len) override;
  // Closes the file. Made at once, a failure comes back (the first failed
  // write's error, or close's own); queued, a segment whose writes or
  // close failed is the camera's fatal end when on_failure is kFatal, and
  // no error comes back. Without an open file: "close <path>: invalid
  // argument".
  base::Error Close(OnFailure on_failure = OnFailure::kFatal);
  // Runs fn once every call queued before it has been made: on a writer
  // thread, or at once without writers. Callable from any thread.
  void AfterCalls(std::function<void()> fn);

  // Opened and not yet closed, as the owner sees it.
  bool is_open() const { return open_; }
  // The path of the last Open.
  const std::string& path() const { return path_; }

 private:
  void Queue(Job job);
  // The error a queued write returns before it is queued: the segment's
  // failure, or a disk more than max_waiting_bytes behind.
  base::Error QueueError(size_t bytes);

  std::shared_ptr<FileState> state_;
  Writers* writers_ = nullptr;
  bool open_ = false;
  std::string path_;
};

}  // namespace files
