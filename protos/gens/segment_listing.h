#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "protos/gens/playlist_sequence.h"
#include "protos/gens/segment_index.h"

namespace gens {

// The segment listing of one directory, kept up to date from one pass of
// the playlist generator to the next. A directory holds one segment per
// minute of recording and nothing removes them, so after some weeks a whole
// reading costs tens of milliseconds of kernel time every three seconds per
// camera; instead the directory is read whole once and then followed
// through inotify (the names created, removed and renamed), which leaves
// the result exactly what a whole reading would give at that moment.
//
// The directory is read whole again whenever the notifications cannot be
// trusted: before the first successful reading, after the notification
// queue overflowed, when the directory was removed, moved, replaced or had
// its attributes changed, and always on file systems whose changes may
// come from elsewhere (network and FUSE file systems). Without inotify
// every refresh is a whole reading. All listings of the process share one
// inotify instance, so the per-user instance limit does not bound the
// number of cameras.
//
// One listing is used by one task at a time; listings of different
// directories may be used from different threads.
class SegmentListing {
 public:
  // Room the index is given at once: an hour of one-minute segments.
  static constexpr size_t kReservedSegments = 64;

  explicit SegmentListing(std::string path);
  ~SegmentListing();
  SegmentListing(const SegmentListing&) = delete;
  SegmentListing& operator=(const SegmentListing&) = delete;

  // Brings index() up to date. A whole reading that fails logs the
  // listing's line and leaves what was read before the failure.
  void Refresh();

  const std::string& path() const { return path_; }
  const SegmentIndex& index() const { return index_; }
  // For the durations that the playlist finds out once per segment.
  SegmentIndex& index() { return index_; }
  // The sequence numbers of the directory's live playlist, carried from
  // one pass to the next.
  PlaylistSequence& sequence() { return sequence_; }
  // How many whole readings Refresh has made.
  uint64_t full_reads() const { return full_reads_; }

  // Where the directory's notifications are delivered; shared with the
  // process's watcher.
  struct Inbox;

 private:
  void ReadWhole();
  // Applies the delivered notifications; false when a whole reading is
  // needed.
  bool ApplyEvents();

  std::string path_;
  std::string entry_path_;  // of a notified name, kept for its room
  SegmentIndex index_;
  PlaylistSequence sequence_;
  std::unique_ptr<Inbox> inbox_;
  bool synced_ = false;  // index_ plus the undelivered events equal the directory
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t full_reads_ = 0;
};

}  // namespace gens
