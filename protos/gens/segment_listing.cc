#include "protos/gens/segment_listing.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protos/gens/dir_list.h"

namespace gens {

struct SegmentListing::Inbox {
  // The names of a batch live in one block. Whichever thread reads the
  // inotify queue delivers every directory's events, so the batch's memory
  // is handed to the listing's own thread; allocating it anew each time
  // would move memory from one thread's allocator cache to another's for
  // good. The two batches (the inbox's and the listing's) swap instead and
  // keep their capacity.
  struct Event {
    uint32_t mask;
    uint32_t offset;  // of the name in names
    uint32_t length;
  };
  struct Batch {
    std::vector<Event> events;
    std::string names;
    void Clear() {
      events.clear();
      names.clear();
    }
    std::string_view NameOf(const Event& e) const { return std::string_view(names).substr(e.offset, e.length); }
  };
  int watch = -1;
  Batch batch;
  Batch taken;  // the last batch handed to the listing, kept for its capacity
  bool lost = false;  // events were dropped: only a whole reading helps
};

namespace {

using Inbox = SegmentListing::Inbox;

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

// File systems on which every change is made through this kernel, so that
// inotify sees it. Network and FUSE file systems are left out: a change
// made by another host raises no event here.
bool ChangesAreLocal(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

// The process's one inotify instance. Watches of one directory share a
// watch descriptor, so several listings of it are counted.
class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* watcher = new Watcher;  // never destroyed: used until _exit
    return *watcher;
  }

  // Subscribes inbox to the directory path; false when it cannot be
  // watched.
  bool Subscribe(const std::string& path, Inbox* inbox) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return false;
    int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) return false;
    inbox->watch = wd;
    inbox->batch.Clear();
    inbox->lost = false;
    subscribers_[wd].push_back(inbox);
    return true;
  }

  void Unsubscribe(Inbox* inbox) {
    std::lock_guard lock(mu_);
    if (inbox->watch < 0) return;
    auto it = subscribers_.find(inbox->watch);
    if (it != subscribers_.end()) {
      std::erase(it->second, inbox);
      if (it->second.empty()) {
        ::inotify_rm_watch(fd_, inbox->watch);
        subscribers_.erase(it);
      }
    }
    inbox->watch = -1;
    inbox->batch.Clear();
  }

  // Reads everything the kernel queued and delivers it, then hands inbox's
  // events to the caller: inbox->taken holds them until the next Take.
  const Inbox::Batch& Take(Inbox* inbox, bool* lost) {
    std::lock_guard lock(mu_);
    Pump();
    *lost = inbox->lost || inbox->watch < 0;
    std::swap(inbox->batch, inbox->taken);
    inbox->batch.Clear();
    return inbox->taken;
  }

 private:
  Watcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  void LoseAll() {
    for (auto& [wd, inboxes] : subscribers_) {
      for (Inbox* inbox : inboxes) {
        inbox->lost = true;
        inbox->batch.Clear();
      }
    }
  }

  void Pump() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) LoseAll();
        return;
      }
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          LoseAll();
          continue;
        }
        auto it = subscribers_.find(ev->wd);
        if (it == subscribers_.end()) continue;
        // The directory itself went away or changed: its watch (removed by
        // the kernel on IN_IGNORED) no longer tells the whole story.
        bool self = ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT) ||
                    (ev->len == 0 && (ev->mask & IN_ATTRIB));
        for (Inbox* inbox : it->second) {
          if (self) {
            inbox->lost = true;
            inbox->batch.Clear();
          } else if (ev->len > 0 && !inbox->lost) {
            Inbox::Batch& b = inbox->batch;
            size_t length = ::strnlen(ev->name, ev->len);
            b.events.push_back(
                Inbox::Event{ev->mask, static_cast<uint32_t>(b.names.size()), static_cast<uint32_t>(length)});
            b.names.append(ev->name, length);
          }
        }
        if (ev->mask & IN_IGNORED) {
          for (Inbox* inbox : it->second) inbox->watch = -1;
          subscribers_.erase(it);
        }
      }
    }
  }

  std::mutex mu_;
  int fd_;
  std::unordered_map<int, std::vector<Inbox*>> subscribers_;
};

}  // namespace

SegmentListing::SegmentListing(std::string path) : path_(std::move(path)), inbox_(std::make_unique<Inbox>()) {
  index_.Reserve(kReservedSegments);
}

SegmentListing::~SegmentListing() { Watcher::Get().Unsubscribe(inbox_.get()); }

void SegmentListing::Refresh() {
  if (synced_ && ApplyEvents()) return;
  ReadWhole();
}

void SegmentListing::ReadWhole() {
  ++full_reads_;
  synced_ = false;
  Watcher& watcher = Watcher::Get();
  watcher.Unsubscribe(inbox_.get());
  // The watch goes on before the reading: a change made while the
  // directory is read is then in the reading or in the events or both, and
  // applying an event again is harmless, as each one carries the state of
  // its name from then on.
  bool watched = ChangesAreLocal(path_) && watcher.Subscribe(path_, inbox_.get());

  // What is known of each segment beyond its name stays with the names
  // that are still there.
  SegmentIndex before;
  before.swap(index_);
  index_.Reserve(kReservedSegments);
  struct stat st {};
  bool whole = ReadSegmentIndex(path_, index_, &st);
  index_.KeepDurations(before);
  if (!whole || !watched) {
    watcher.Unsubscribe(inbox_.get());
    return;
  }
  // The watch must be on the directory that was read: the path may have
  // been replaced between the two.
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    watcher.Unsubscribe(inbox_.get());
    return;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  synced_ = true;
}

bool SegmentListing::ApplyEvents() {
  // The path may now name another directory (a parent renamed, something
  // mounted over it) or nothing at all.
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0 || now.st_dev != dev_ || now.st_ino != ino_) return false;

  bool lost = false;
  const Inbox::Batch& taken = Watcher::Get().Take(inbox_.get(), &lost);
  if (lost) return false;
  // Read without the watcher's lock: only this listing's Take replaces
  // taken, and one listing is used by one task at a time.
  //
  // A name goes in or out by whether it is there now, not by the kind of
  // its event: a rename that exchanges two names gives "from a, to b, from
  // b, to a", which read as moves would drop b, though both are there. A
  // change after the look raises an event of its own for the next pass.
  for (const Inbox::Event& ev : taken.events) {
    std::string_view name = taken.NameOf(ev);
    if (!ParseSegmentName(name)) continue;
    entry_path_.assign(path_).push_back('/');
    entry_path_.append(name);
    struct stat st {};
    if (::lstat(entry_path_.c_str(), &st) == 0) {
      index_.Insert(name);
    } else if (errno == ENOENT) {
      index_.Erase(name);
    } else {
      return false;  // cannot tell: read it whole
    }
  }
  return true;
}

}  // namespace gens
