#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace retention {

// What a pass keeps the recording tree within. Any mix of the three; a pass
// without any deletes nothing.
struct Limits {
  // Disk space taken by the segments of the tree (allocated blocks, as du
  // counts them), at most this many bytes.
  std::optional<uint64_t> max_bytes;
  // Free space of the tree's file system (what an unprivileged writer can
  // use), at least this many bytes ...
  std::optional<uint64_t> min_free_bytes;
  // ... or at least this share of the file system's size, 0 to 1.
  std::optional<double> min_free_ratio;
  // No segment whose name's time is older than this.
  std::optional<std::chrono::seconds> max_age;
};

struct Options {
  std::string tree;  // <dir>/data: one directory per camera
  Limits limits;
  // A segment changed within this time is being written (or was until a
  // moment ago) and is never deleted.
  std::chrono::seconds keep_recent{120};
  // List what would go on standard output instead of deleting it.
  bool dry_run = false;
};

// The size and free space of the file system under a path, in bytes.
struct Space {
  uint64_t size = 0;
  uint64_t free = 0;
};
using SpaceFn = std::function<base::Error(const std::string& path, Space* out)>;
// statvfs(2): f_blocks and f_bavail in fragment units.
base::Error StatSpace(const std::string& path, Space* out);

struct PassResult {
  uint64_t segments = 0;               // found, before deleting
  uint64_t cameras = 0;                // segment directories with at least one segment
  std::optional<uint64_t> tree_bytes;  // after the pass; only when max_bytes is set
  uint64_t deleted = 0;
  uint64_t deleted_bytes = 0;
  uint64_t kept_recent = 0;  // deletable by the limits but changed within keep_recent
  Space space;               // after the pass
  uint64_t floor_bytes = 0;  // the free space asked for; 0 without a floor
  // Every limit is met after the pass (false: the newest segments or those
  // being written are all that is left, or a deletion failed).
  bool limits_met = true;
  std::string oldest_left;            // time stamp of the oldest segment left
  std::vector<std::string> failures;  // deletions that failed, "remove <path>: <reason>"
  std::chrono::nanoseconds elapsed{0};
};

// One retention pass over the tree: lists every camera's segments
// (<tree>/<camera id>/<resolution>/<HH-MM-SS_DD-MM-YYYY>_<name>_<n>.ts),
// orders all of them by the local time their names carry (then number,
// then camera), and deletes from the oldest on until every limit is met.
// Never deleted: the newest segment of every segment directory (the one a
// running recorder writes), and any segment changed within keep_recent.
// Only names of exactly that form are touched; playlists and other files
// are left alone and not counted. An unreadable tree is an error; an
// unreadable camera directory is skipped and reported in failures.
base::Error Pass(const Options& options, PassResult* result, const SpaceFn& space = StatSpace);

// The one log line of a pass.
std::string PassLine(const Options& options, const PassResult& result);

// The pass's outcome as Prometheus text (node_exporter's textfile
// collector format), now being the time of the pass.
std::string MetricsText(const Options& options, const PassResult& result, base::WallTime now);

// "500G", "1.5T", "2000000000", "64M": bytes, with K, M, G, T, P as powers
// of 1024 (an optional trailing "B" or "iB" allowed).
std::optional<uint64_t> ParseBytes(std::string_view text);
// "30d", "12h", "90m", "3600s", "2w", or combined "1d12h".
std::optional<std::chrono::seconds> ParseAge(std::string_view text);
// A free-space floor: bytes as ParseBytes, or a share as "10%".
base::Error ParseFloor(std::string_view text, Limits* limits);

// Human-readable bytes for the log: "1.5 GiB", "512 B".
std::string BytesText(uint64_t bytes);

}  // namespace retention
