/*
 * Moves the blocking calls on segment files from the owner's thread to a pool of writer threads. A
 * QueuedFile turns each call into a Job in its FileState and hands that state to Writers, whose
 * ready line feeds the threads: Run takes a file, RunTurn its jobs, and Make performs them. Errors
 * travel back through the shared state, where a later write by the owner picks them up, or end the
 * camera from the writer thread. Writers::mu_ is taken before FileState::mu when both are needed,
 * and disk calls run with neither held.
 */
#include "platform/files/writers.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>

#include "platform/base/duration.h"
#include "platform/base/fatal.h"
#include "platform/base/syserror.h"
#include "platform/mpegts/segment_file.h"

namespace files {

enum class Call { kOpen, kWrite, kClose, kAfter, kRelease };

struct Job {
  Call call = Call::kAfter;
  std::string path;                                                  // kOpen
  std::vector<uint8_t> data;                                         // kWrite
  std::function<void()> after;                                       // kAfter
  QueuedFile::OnFailure on_failure = QueuedFile::OnFailure::kFatal;  // kClose

  explicit Job(Call c) : call(c) {}
  Job() = default;
};

namespace {

// A file whose jobs a thread has taken runs at most this many of them
// before it goes to the back of the line, so that one busy camera does not
// keep a thread from the others.
constexpr int kJobsPerTurn = 16;

}  // namespace

// What a QueuedFile shares with the writer threads.
struct FileState {
  std::string camera;
  std::mutex mu;
  // Guarded by mu.
  std::deque<Job> jobs;
  // Set and cleared under mu together with changes to jobs, so a file has one entry in the line at
  // most and one thread running it, which keeps its calls in order.
  bool scheduled = false;    // waiting in the ready line, or being run
  size_t pending = 0;        // jobs queued or running
  size_t waiting_bytes = 0;  // of the queued writes
  // The open segment's first failure, as the writer met it; a write that
  // the disk is too far behind for sets it on the owner's side.
  base::Error err;
  bool failed = false;   // the camera's fatal end is under way
  bool stalled = false;  // its call has stalled
  // Touched only by the thread that runs the file's jobs (or the owner,
  // for calls made at once).
  mpegts::SegmentFile file;
};

// What one writer thread is doing now, published so that Watch and LongestCall can time a call
// that is itself stuck.
struct Writers::Slot {
  std::mutex mu;
  // The call running now, guarded by mu; file is null while none runs.
  std::shared_ptr<FileState> file;
  const char* call = nullptr;
  // Borrowed from the job or the SegmentFile, which outlive the call. Readers check file first, so
  // a pointer left over after End is not followed.
  const std::string* path = nullptr;
  std::chrono::steady_clock::time_point since;

  void Begin(const std::shared_ptr<FileState>& f, const char* what, const std::string* p) {
    std::lock_guard lock(mu);
    file = f;
    call = what;
    path = p;
    since = std::chrono::steady_clock::now();
  }
  void End() {
    std::lock_guard lock(mu);
    file.reset();
  }
};

Writers::Writers() : Writers(Options{}) {}

Writers::Writers(Options options) : options_(options) {
  const size_t n = std::max<size_t>(1, options_.threads);
  // All slots exist before the first thread starts, since growing the vector later would move its
  // elements under running threads.
  for (size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>());
  for (size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this, i] {
      pthread_setname_np(pthread_self(), ("writer-" + std::to_string(i)).c_str());
      Run(*slots_[i]);
    });
  }
  watcher_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "writer-watch");
    Watch();
  });
}

Writers::~Writers() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a thread between testing its wait condition and sleeping cannot miss
    // the notification.
    stopping_ = true;
  }
  cv_.notify_all();
  watch_cv_.notify_all();
  for (auto& t : threads_) t.join();
  watcher_.join();
}

void Writers::Register(const std::shared_ptr<FileState>& file) {
  std::lock_guard lock(mu_);
  files_.push_back(file);
}

void Writers::Unregister(const FileState* file) {
  std::lock_guard lock(mu_);
  std::erase_if(files_, [file](const auto& f) { return f.get() == file; });
}

void Writers::Queued(std::shared_ptr<FileState> file, bool urgent) {
  const auto now = std::chrono::steady_clock::now();
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (file) ready_.push_back({std::move(file), now});
    // Jobs count even when their file is already in the line: with the default of 16, sixteen
    // writes from one camera make the line due.
    ++gathered_;
    if (urgent && !ready_.empty()) hurry_ = true;
    wake = WakeDue(now);
  }
  if (wake) cv_.notify_one();
}

bool Writers::WakeDue(std::chrono::steady_clock::time_point now) {
  // With no idle thread a wake-up is pointless, as a busy one looks at the line again before it
  // waits. waking_ stays set until the woken thread runs, so a burst of jobs notifies once.
  if (ready_.empty() || idle_ == 0 || waking_) return false;
  if (!hurry_ && gathered_ < options_.gather_jobs && now - ready_.front().since < options_.gather) return false;
  waking_ = true;
  return true;
}

bool Writers::RunTurn(Slot& slot, const std::shared_ptr<FileState>& f) {
  for (int n = 0;; ++n) {
    Job job;
    {
      std::lock_guard lock(f->mu);
      if (f->jobs.empty()) {
        // Cleared under the same lock that found the queue empty. Otherwise a job queued in
        // between would see scheduled still true, and nobody would put the file back into the
        // line.
        f->scheduled = false;
        return false;
      }
      // Tested after the empty check: a file with 16 jobs ends its turn unscheduled, while one
      // with 17 returns true and stays scheduled, so that Run alone requeues it.
      if (n == kJobsPerTurn) return true;
      job = std::move(f->jobs.front());
      f->jobs.pop_front();
    }
    Make(slot, f, job);
    {
      std::lock_guard lock(f->mu);
      // Counted down only after the call returns, so Drain still sees a running job and the byte
      // limit still includes the block being written.
      --f->pending;
      f->waiting_bytes -= job.data.size();
    }
    // Capacity, not size, so that the buffer of an empty write is pooled too; jobs without data
    // have none to give.
    if (job.data.capacity() > 0) GiveBack(std::move(job.data));
  }
}

void Writers::Run(Slot& slot) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Awake, the thread takes whatever the line holds, due or not.
    while (!ready_.empty()) {
      std::shared_ptr<FileState> f = std::move(ready_.front().file);
      ready_.pop_front();
      gathered_ = 0;
      // hurry_ outlasts this take while other files remain, so the next Queued or Watch can wake
      // another thread for them.
      if (ready_.empty()) hurry_ = false;
      lock.unlock();
      const bool more = RunTurn(slot, f);
      lock.lock();
      if (more) ready_.push_back({std::move(f), std::chrono::steady_clock::now()});
    }
    // Reached only with the line empty, so jobs queued before the stop are still made.
    if (stopping_) return;
    ++idle_;
    cv_.wait(lock, [this] { return waking_ || stopping_; });
    --idle_;
    waking_ = false;
  }
}

// Performs one job with no lock held around the disk call. Begin and End bracket open, write and
// close so that the watcher can time them.
void Writers::Make(Slot& slot, const std::shared_ptr<FileState>& f, Job& job) {
  switch (job.call) {
    case Call::kOpen: {
      slot.Begin(f, "open", &job.path);
      base::Error err = f->file.Open(job.path);
      slot.End();
      {
        std::lock_guard lock(f->mu);
        // The last segment's failure was cleared at its close; one already
        // here is this segment's, met by the owner queueing its writes
        // while this open waited (the disk far behind), and stays.
        if (err) f->err = err;
        // Set before CameraFatal, so that a Drain does not wait for this file.
        f->failed = static_cast<bool>(err);
      }
      if (err) base::CameraFatal(f->camera, err);
      return;
    }
    case Call::kWrite: {
      {
        std::lock_guard lock(f->mu);
        // After a failure the segment's remaining writes are dropped here; RunTurn still settles
        // their counts and returns their blocks.
        if (f->err) return;
      }
      slot.Begin(f, "write", &f->file.path());
      base::Error err = f->file.WriteOut(job.data);
      slot.End();
      if (err) {
        std::lock_guard lock(f->mu);
        // The owner may have recorded an error during the write; the first one is kept.
        if (!f->err) f->err = err;
      }
      return;
    }
    case Call::kClose: {
      base::Error err;
      {
        std::lock_guard lock(f->mu);
        err = f->err;
      }
      slot.Begin(f, "close", &f->file.path());
      base::Error close = f->file.Close();
      slot.End();
      // An earlier open or write failure takes precedence over the close's own error.
      if (!err) err = close;
      const bool fatal = err && job.on_failure == QueuedFile::OnFailure::kFatal;
      {
        std::lock_guard lock(f->mu);
        f->err = {};
        f->failed = fatal;
      }
      if (fatal) base::CameraFatal(f->camera, err);
      return;
    }
    case Call::kAfter:
      // No slot is filled in, so the stall watch does not time the callback, though it occupies
      // this writer thread.
      job.after();
      return;
    case Call::kRelease:
      if (f->file.is_open()) {
        slot.Begin(f, "close", &f->file.path());
        (void)f->file.Close();
        slot.End();
      }
      Unregister(f.get());
      return;
  }
}

void Writers::Watch() {
  // A tenth of the stall limit, kept between 1 ms and 1 s: the default 30 s gives 3 s, clamped to
  // 1 s.
  const auto period = std::clamp<std::chrono::milliseconds>(options_.stall_after / 10, std::chrono::milliseconds(1),
                                                            std::chrono::milliseconds(1000));
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (watch_cv_.wait_for(lock, period, [this] { return stopping_; })) return;
      // Covers a write that no later call follows: nothing else would notice that its gather time
      // has run out.
      if (WakeDue(std::chrono::steady_clock::now())) cv_.notify_one();
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& slot : slots_) {
      std::shared_ptr<FileState> f;
      base::Error err;
      {
        std::lock_guard lock(slot->mu);
        if (!slot->file || now - slot->since < options_.stall_after) continue;
        // The shared pointer keeps the state alive once the slot's lock is released, even if the
        // call ends meanwhile.
        f = slot->file;
        err = base::Error::Format("{} {}: stalled for {}", slot->call, *slot->path,
                                  base::DurationString(options_.stall_after));
      }
      {
        std::lock_guard lock(f->mu);
        f->stalled = true;
      }
      base::CameraFatal(f->camera, err);
    }
  }
}

std::vector<uint8_t> Writers::TakeBlock(size_t size) {
  std::vector<uint8_t> block;
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      block = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  // Done outside the lock because it may allocate. A recycled block keeps its old bytes, so
  // callers must overwrite what they use.
  block.resize(size);
  return block;
}

void Writers::GiveBack(std::vector<uint8_t> block) {
  std::lock_guard lock(pool_mu_);
  if (pool_.size() < kPooledBlocks) pool_.push_back(std::move(block));
  // Else freed on return, after the lock.
}

bool Writers::Drain(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Repeated each round because one call wakes one thread at most.
    Queued(nullptr, true);
    bool busy = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& f : files_) {
        std::lock_guard file_lock(f->mu);
        if (f->pending > 0 && !f->failed && !f->stalled) busy = true;
      }
    }
    if (!busy) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::chrono::steady_clock::duration Writers::LongestCall() const {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  for (const auto& slot : slots_) {
    std::lock_guard lock(slot->mu);
    // A call begun after now was read gives a negative time, which max with the initial zero
    // discards.
    if (slot->file) longest = std::max(longest, now - slot->since);
  }
  return longest;
}

QueuedFile::QueuedFile() : state_(std::make_shared<FileState>()) {}

QueuedFile::~QueuedFile() {
  // Made at once, the SegmentFile's own destructor closes a file still open.
  if (writers_ != nullptr) Queue(Job(Call::kRelease));
}

void QueuedFile::Bind(Writers* writers, std::string camera) {
  state_->camera = std::move(camera);
  if (writers == writers_) return;
  if (writers_ != nullptr) writers_->Unregister(state_.get());
  writers_ = writers;
  if (writers_ != nullptr) writers_->Register(state_);
}

void QueuedFile::Queue(Job job) {
  const bool urgent = job.call != Call::kWrite;
  bool schedule = false;
  {
    std::lock_guard lock(state_->mu);
    state_->waiting_bytes += job.data.size();
    ++state_->pending;
    state_->jobs.push_back(std::move(job));
    schedule = !state_->scheduled;
    state_->scheduled = true;
  }
  // Called after state_->mu is released: Queued takes mu_, and Drain locks the two in the opposite
  // order.
  writers_->Queued(schedule ? state_ : nullptr, urgent);
}

base::Error QueuedFile::Open(std::string_view path) {
  path_.assign(path);
  if (writers_ == nullptr) {
    base::Error err = state_->file.Open(path_);
    open_ = !err;
    return err;
  }
  open_ = true;
  Job job(Call::kOpen);
  job.path = path_;
  Queue(std::move(job));
  return {};
}

base::Error QueuedFile::QueueError(size_t bytes) {
  if (!open_) return base::PathError("write", path_, EBADF);
  std::lock_guard lock(state_->mu);
  if (state_->err) return state_->err;
  // Landing exactly on the limit passes: with 32 MiB allowed, 64 KiB more is accepted at 32 MiB
  // less 64 KiB waiting, and the next byte fails.
  if (state_->waiting_bytes + bytes > writers_->options().max_waiting_bytes) {
    state_->err = base::Error::Format("write {}: the disk is more than {} MiB behind", path_,
                                      writers_->options().max_waiting_bytes >> 20);
  }
  return state_->err;
}

base::Error QueuedFile::WriteOut(h264::ByteView data) {
  if (writers_ == nullptr) return state_->file.WriteOut(data);
  if (auto err = QueueError(data.size()); err) return err;
  Job job(Call::kWrite);
  job.data = writers_->TakeBlock(data.size());
  std::copy(data.begin(), data.end(), job.data.begin());
  Queue(std::move(job));
  return {};
}

base::Error QueuedFile::WriteOutBlock(std::vector<uint8_t>& block, size_t len) {
  if (writers_ == nullptr) return state_->file.WriteOut(h264::ByteView(block.data(), len));
  if (auto err = QueueError(len); err) return err;
  Job job(Call::kWrite);
  // Taken before the move, which would leave block.size() at zero.
  std::vector<uint8_t> next = writers_->TakeBlock(block.size());
  job.data = std::move(block);
  job.data.resize(len);
  block = std::move(next);
  Queue(std::move(job));
  return {};
}

base::Error QueuedFile::Close(OnFailure on_failure) {
  if (!open_) return base::PathError("close", path_, EINVAL);
  // Cleared whatever the close returns, so a second Close reports EINVAL.
  open_ = false;
  if (writers_ == nullptr) return state_->file.Close();
  Job job(Call::kClose);
  job.on_failure = on_failure;
  Queue(std::move(job));
  return {};
}

// Leaves open_ and path_ alone, which the owner changes without a lock.
void QueuedFile::AfterCalls(std::function<void()> fn) {
  if (writers_ == nullptr) {
    fn();
    return;
  }
  Job job(Call::kAfter);
  job.after = std::move(fn);
  Queue(std::move(job));
}

}  // namespace files
