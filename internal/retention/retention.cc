/*
 * Deletes recorded segment files, oldest first across the whole tree, while an age, byte or
 * free-space limit asks for it. Pass drives the work: it reads the free space if a floor is set,
 * has Scan list the tree into an Inventory, then merges the sorted per-directory lists through a
 * heap and unlinks file by file. Age is judged by the stamp in the name, turned into a 32-bit key;
 * the file's modification time protects files changed lately. The parsing functions at the end
 * turn option text into limits, and PassLine and MetricsText report a PassResult.
 */
#include "internal/retention/retention.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "platform/base/duration.h"
#include "platform/base/syserror.h"
#include "protos/gens/dir_entries.h"
#include "protos/gens/segment_index.h"
#include "protos/packet_catcher.h"

namespace retention {
namespace {

using Clock = std::chrono::steady_clock;

// Time keys count the seconds of a name's local time fields, read as if
// they were UTC, from 2000-01-01 00:00:00: they order names the way their
// stamps read, whatever the zone, and turn back into the stamp without a
// zone. Summer time's repeated hour orders by the fields, as a person
// reading the names would.
constexpr int64_t kKeyEpoch = 946684800;  // 2000-01-01T00:00:00Z
// Must match the middle part of the recorder's file names. Names with another middle part are
// still handled, but each is stored as a string in odd_names.
constexpr std::string_view kRecorderName = "videoFragment";
// Takes the top bit, so it has to be masked off before dir is used as an index.
constexpr uint32_t kOddName = uint32_t{1} << 31;  // in Segment::dir

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is taken to start in March, which puts the leap day at its end; January and February
  // count to the year before.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Days since 1 March: the fraction 153/5 reproduces the month lengths, giving 0 for March, 31
  // for April and 61 for May.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, always 146097 days. The constant moves day 0 from 1 March of year 0 to
  // 1970-01-01: that date has era 4 and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// month0 counts from 0 as tm_mon does, so 1 is February.
int DaysInMonth(int year, int month0) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month0 == 1 && leap ? 29 : kDays[month0];
}

// Fields out of range for their month (31-02, a leap second) count on
// into the next ones, as timegm would.
std::optional<uint32_t> KeyOf(const std::tm& tm) {
  // Counting from the first of the month lets the day run over: 31-02-2023 is 1 February plus 30
  // days, the key of 3 March.
  int64_t days = DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, 1) + tm.tm_mday - 1;
  int64_t secs = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec - kKeyEpoch;
  // The key covers 2000 to early 2136; a stamp outside has none.
  if (secs < 0 || secs > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(secs);
}

// The inverse of KeyOf. gmtime_r applies no zone, so the fields come back as they stood in the
// name.
std::tm FieldsOf(uint32_t key) {
  std::time_t t = static_cast<std::time_t>(kKeyEpoch + key);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// Writes 19 characters, time before date: key 0 gives "00-00-00_01-01-2000". NameOf builds paths
// to delete from this, so it must match the recorder's stamp exactly.
void AppendStamp(std::string& out, uint32_t key) {
  std::tm tm = FieldsOf(key);
  fmt::format_to(std::back_inserter(out), "{:02d}-{:02d}-{:02d}_{:02d}-{:02d}-{:04d}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                 tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

// One segment in 12 bytes: a tree of 100 cameras x 30 days of one-minute
// segments holds 4.3 million. The name is not kept when it is the
// recorder's own (stamp, "videoFragment", plain number), which it rebuilds
// from the key and the number; other names that still have the segment
// form are kept aside, and dir carries kOddName with number indexing them.
struct Segment {
  // Seconds from KeyOf, the first thing Older compares.
  uint32_t key;
  // The number in the file name or, with kOddName set in dir, an index into Inventory::odd_names.
  uint32_t number;
  // Index into both Inventory::dirs and Inventory::segments.
  uint32_t dir;
};

// dirs and segments run in parallel: segments[d] holds the files of dirs[d] and is never empty,
// which the merge in Pass relies on when it reads each list's first entry.
struct Inventory {
  std::vector<std::string> dirs;  // segment directories
  // Per directory, oldest first: sorting one directory at a time and
  // merging them keeps one camera's 43 200 segments a month in cache and
  // never copies the whole set into a larger block.
  std::vector<std::vector<Segment>> segments;
  uint64_t count = 0;
  std::vector<std::string> odd_names;
  uint64_t bytes = 0;  // allocated bytes of the segments, when counted
};

// A deletable segment name: "<stamp>_<name>_<digits>.ts" with a valid
// stamp and a name without "_"; the segment listing's own split finds the
// number. Files still being named (".ts.part") and names of any other form
// are not segments of ours.
struct Parsed {
  uint32_t key;
  uint32_t number;
  // True when NameOf would rebuild exactly this name from key and number.
  bool canonical;
};
std::optional<Parsed> ParseDeletable(std::string_view name) {
  if (name.size() < 3 || name.substr(name.size() - 3) != ".ts") return std::nullopt;
  std::optional<gens::SegmentName> split = gens::ParseSegmentName(name);
  // prefix is the position of the "_" before the number. The stamp fills 0 to 18 and its "_" is at
  // 19, so a middle part of at least one character puts prefix at 21 or later.
  if (!split || split->prefix < 21 || name[19] != '_') return std::nullopt;
  // Cuts off the "_" and the ".ts": in "12-30-00_05-03-2024_videoFragment_7.ts" prefix is 33 and
  // the size 38, which leaves one character, "7".
  std::string_view number_text = name.substr(split->prefix + 1, name.size() - split->prefix - 4);
  if (number_text.empty() || number_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::tm> tm = protos::ParseTimeStamp(name.substr(0, 19));
  if (!tm) return std::nullopt;
  std::optional<uint32_t> key = KeyOf(*tm);
  int64_t number = split->number;
  if (!key || number < 0 || number > std::numeric_limits<uint32_t>::max()) {
    // The number 0 is a placeholder: the caller stores a non-canonical segment with its odd_names
    // index instead.
    return Parsed{key.value_or(0), 0, false};
  }
  // Leading zeros, a stamp that does not read back the same (31-02, a
  // leap second) or another name: kept by name.
  std::string_view stem = name.substr(20, split->prefix - 20);
  // Rebuilding "007" would give "7", and 31-02 would come back as a day in March: the path would
  // name another file. A single "0" does rebuild.
  bool canonical = stem == kRecorderName && (number_text.size() == 1 || number_text[0] != '0') && tm->tm_sec < 60 &&
                   tm->tm_mday <= DaysInMonth(tm->tm_year + 1900, tm->tm_mon);
  return Parsed{*key, static_cast<uint32_t>(number), canonical};
}

// Strict order for both the sort and the merge. An odd name's number is only an index, so it
// compares as 0; on a full tie the kOddName bit in dir puts odd names after plain ones.
bool Older(const Segment& a, const Segment& b) {
  if (a.key != b.key) return a.key < b.key;
  uint32_t an = (a.dir & kOddName) ? 0 : a.number;
  uint32_t bn = (b.dir & kOddName) ? 0 : b.number;
  if (an != bn) return an < bn;
  return a.dir < b.dir;
}

// lstat does not follow links, so a symbolic link to a directory is not entered and the scan stays
// inside the tree.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ScanSegmentDir(const std::string& path, bool count_bytes, Inventory* inv, std::vector<std::string>* failures) {
  // The slot this directory gets if it turns out to hold segments; without any, nothing is added
  // and the next directory takes the same index.
  uint32_t dir = static_cast<uint32_t>(inv->dirs.size());
  int fd = -1;
  if (count_bytes) fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<Segment> segments;
  base::Error err = gens::ForEachDirEntry(path, [&](std::string_view name) {
    std::optional<Parsed> p = ParseDeletable(name);
    if (!p) return;
    if (fd >= 0) {
      // fstatat needs a terminating zero, which a string_view does not promise.
      std::string z(name);
      struct stat st;
      if (::fstatat(fd, z.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
      // st_blocks counts units of 512 bytes whatever the file system's block size, so this is the
      // space taken on disk, not the file's length.
      inv->bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    if (p->canonical) {
      segments.push_back(Segment{p->key, p->number, dir});
    } else {
      segments.push_back(Segment{p->key, static_cast<uint32_t>(inv->odd_names.size()), dir | kOddName});
      inv->odd_names.emplace_back(name);
    }
  });
  if (fd >= 0) ::close(fd);
  // A listing error is noted, but segments gathered before it still take part in the pass.
  if (err) failures->push_back(err.Text());
  if (segments.empty()) return;
  std::sort(segments.begin(), segments.end(), Older);
  // The lists live for the whole pass, so the spare capacity left by growing is given back.
  segments.shrink_to_fit();
  inv->count += segments.size();
  inv->dirs.push_back(path);
  inv->segments.push_back(std::move(segments));
}

// Fails only when the tree itself cannot be listed; trouble further down goes to failures and the
// scan moves on. Sorting the names makes directory indexes, and with them the order of ties in
// Older, the same on every run.
base::Error Scan(const std::string& tree, bool count_bytes, Inventory* inv, std::vector<std::string>* failures) {
  std::vector<std::string> cameras;
  base::Error err = gens::ForEachDirEntry(tree, [&](std::string_view name) { cameras.emplace_back(name); });
  if (err) return err;
  std::sort(cameras.begin(), cameras.end());
  for (const std::string& camera : cameras) {
    std::string camera_dir = tree + "/" + camera;
    if (!IsDirectory(camera_dir)) continue;
    std::vector<std::string> subdirs;
    if (base::Error e = gens::ForEachDirEntry(camera_dir, [&](std::string_view name) { subdirs.emplace_back(name); });
        e) {
      failures->push_back(e.Text());
    }
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string& sub : subdirs) {
      std::string path = camera_dir + "/" + sub;
      if (IsDirectory(path)) ScanSegmentDir(path, count_bytes, inv, failures);
    }
  }
  return {};
}

std::string NameOf(const Inventory& inv, const Segment& s) {
  if (s.dir & kOddName) return inv.odd_names[s.number];
  std::string name;
  // Room for the longest rebuilt name, 19 + 1 + 13 + 1 + 10 + 3 = 47 characters, in one
  // allocation.
  name.reserve(48);
  AppendStamp(name, s.key);
  fmt::format_to(std::back_inserter(name), "_{}_{}.ts", kRecorderName, s.number);
  return name;
}

std::string StampOf(const Inventory& inv, const Segment& s) {
  // ParseDeletable has checked that an odd name, too, starts with a 19-character stamp.
  if (s.dir & kOddName) return inv.odd_names[s.number].substr(0, 19);
  std::string stamp;
  AppendStamp(stamp, s.key);
  return stamp;
}

}  // namespace

base::Error StatSpace(const std::string& path, Space* out) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return base::PathError("statfs", path, errno);
  out->size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  // f_bavail leaves out the blocks reserved for privileged processes, so the floor is measured in
  // space an ordinary process can use.
  out->free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return {};
}

// Returns an error only when the first space query or the listing of the tree fails, both before
// anything is deleted. Later trouble with single files is collected in result->failures and the
// pass goes on.
base::Error Pass(const Options& options, PassResult* result, const SpaceFn& space) {
  Clock::time_point started = Clock::now();
  *result = PassResult{};
  const Limits& limits = options.limits;
  bool floor = limits.min_free_bytes || limits.min_free_ratio;
  if (floor) {
    if (base::Error err = space(options.tree, &result->space); err) return err;
    uint64_t by_ratio =
        limits.min_free_ratio ? static_cast<uint64_t>(std::ceil(*limits.min_free_ratio * result->space.size)) : 0;
    // With both floors set the larger one counts: 20 GiB and 10% of a 500 GiB disk give 50 GiB.
    result->floor_bytes = std::max(limits.min_free_bytes.value_or(0), by_ratio);
  }

  Inventory inv;
  // Bytes are counted only for a byte limit, as that costs a stat for each segment.
  if (base::Error err = Scan(options.tree, limits.max_bytes.has_value(), &inv, &result->failures); err) return err;
  result->segments = inv.count;
  result->cameras = inv.dirs.size();

  std::optional<uint32_t> cutoff;
  base::WallTime now = base::Now();
  if (limits.max_age) {
    std::tm tm = base::LocalTime(now - *limits.max_age);
    // The cutoff is built from local time fields just as the names' keys are, so the two compare
    // directly. If it has no key, 0 makes no segment too old.
    cutoff = KeyOf(tm).value_or(0);
  }
  // File times come from the kernel's clock, not from the names' one.
  auto recent_since = std::chrono::system_clock::now() - options.keep_recent;

  // Both figures are adjusted after each deletion, so that wanted sees its effect without asking
  // the file system again.
  uint64_t tree_bytes = inv.bytes;
  uint64_t free = result->space.free;
  // One exceeded limit is enough to want a segment gone.
  auto wanted = [&](const Segment& s) {
    return (cutoff && s.key < *cutoff) || (limits.max_bytes && tree_bytes > *limits.max_bytes) ||
           (floor && free < result->floor_bytes);
  };

  // The first segment that stays is the oldest left.
  auto left = [&](const Segment& s) {
    if (result->oldest_left.empty()) result->oldest_left = StampOf(inv, s);
  };
  // All directories merged oldest first; each directory's last segment,
  // the newest, is the one a running recorder writes.
  struct Head {
    uint32_t dir;
    // Position in that directory's list of the segment not yet taken.
    size_t next;
  };
  // The standard heap keeps its largest element on top; comparing the other way round puts the
  // oldest segment there.
  auto later = [&](const Head& a, const Head& b) {
    return Older(inv.segments[b.dir][b.next], inv.segments[a.dir][a.next]);
  };
  std::vector<Head> heads;
  for (uint32_t d = 0; d < inv.segments.size(); ++d) heads.push_back(Head{d, 0});
  std::make_heap(heads.begin(), heads.end(), later);
  std::string path;
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    Head& head = heads.back();
    const std::vector<Segment>& list = inv.segments[head.dir];
    // Refers into the inventory, which does not change here, so it stays valid when heads is
    // rearranged below; head does not.
    const Segment& s = list[head.next];
    // The position moves on before push_heap, because the comparison reads it to place the
    // directory by its next segment.
    bool newest = ++head.next == list.size();
    if (newest) {
      heads.pop_back();
    } else {
      std::push_heap(heads.begin(), heads.end(), later);
    }
    // Segments come in ascending key order and the byte and space figures change only by deleting,
    // so once one segment is not wanted, no later one can be.
    if (!wanted(s)) {
      left(s);
      break;
    }
    uint32_t dir = s.dir & ~kOddName;
    // Kept even when a limit wants it, so a camera that stopped long ago keeps its last segment.
    // The loop goes on, since other directories may still have segments to delete.
    if (newest) {
      left(s);
      continue;
    }
    path = inv.dirs[dir];
    path.push_back('/');
    path += NameOf(inv, s);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        result->failures.push_back(base::PathError("stat", path, errno).Text());
        left(s);
      }
      continue;  // gone since the listing
    }
    // Without a byte limit the scan has not checked file types, so a directory or link named like
    // a segment is first caught here.
    if (!S_ISREG(st.st_mode)) continue;
    auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (changed > recent_since) {
      ++result->kept_recent;
      left(s);
      continue;
    }
    uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    // A dry run prints the path and its bytes, then falls through to the accounting below, so it
    // stops where a real pass with the same figures would.
    if (options.dry_run) {
      std::fputs(fmt::format("{}\t{}\n", path, bytes).c_str(), stdout);
    } else if (::unlink(path.c_str()) != 0) {
      // Someone else removed the file first: neither a failure nor counted as deleted here.
      if (errno != ENOENT) {
        result->failures.push_back(base::PathError("remove", path, errno).Text());
        left(s);
      }
      continue;
    }
    ++result->deleted;
    result->deleted_bytes += bytes;
    // Keeps the unsigned total from wrapping when a file has grown since the scan, or when bytes
    // were not counted and the total is 0.
    tree_bytes -= std::min(tree_bytes, bytes);
    // A file with other links frees nothing.
    if (st.st_nlink <= 1) free += bytes;
  }
  if (options.dry_run) std::fflush(stdout);

  // The age limit spares the newest segments by design; the byte limit and
  // the floor are unmet when what is left still exceeds them.
  result->limits_met = result->failures.empty() && !(limits.max_bytes && tree_bytes > *limits.max_bytes) &&
                       !(floor && free < result->floor_bytes);
  if (limits.max_bytes) result->tree_bytes = tree_bytes;
  // After real deletions the report takes fresh figures from the file system, or keeps the ones
  // from the start if that query fails. A dry run has freed nothing, so it reports the estimate.
  if (floor && !options.dry_run) {
    Space after;
    if (!space(options.tree, &after)) result->space = after;
  } else if (floor) {
    result->space.free = free;
  }
  result->elapsed = Clock::now() - started;
  return {};
}

std::string BytesText(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  size_t unit = 0;
  // The second condition stops at the last unit; the largest uint64_t reads "16.0 EiB". 1536 gives
  // "1.5 KiB".
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

// Optional parts appear only when they apply, so a pass without limits on space and without
// trouble gives a short line.
std::string PassLine(const Options& options, const PassResult& r) {
  std::string line = fmt::format("retention: {} segments of {} cameras", r.segments, r.cameras);
  if (r.tree_bytes) fmt::format_to(std::back_inserter(line), ", {} left", BytesText(*r.tree_bytes));
  fmt::format_to(std::back_inserter(line), "; {} {} segments ({})", options.dry_run ? "would delete" : "deleted",
                 r.deleted, BytesText(r.deleted_bytes));
  if (!r.oldest_left.empty()) fmt::format_to(std::back_inserter(line), ", oldest left {}", r.oldest_left);
  if (r.floor_bytes > 0) {
    fmt::format_to(std::back_inserter(line), "; free {} of {} (floor {})", BytesText(r.space.free),
                   BytesText(r.space.size), BytesText(r.floor_bytes));
  }
  if (r.kept_recent > 0) fmt::format_to(std::back_inserter(line), "; {} kept as being written", r.kept_recent);
  if (!r.limits_met) line += "; limits NOT met";
  if (!r.failures.empty()) {
    fmt::format_to(std::back_inserter(line), "; {} failures, first: {}", r.failures.size(), r.failures.front());
  }
  fmt::format_to(std::back_inserter(line), "; took {}",
                 base::DurationString(std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed)));
  return line;
}

std::string MetricsText(const Options& options, const PassResult& r, base::WallTime now) {
  std::string out;
  // Doubled braces are fmt's escape for literal ones: the result is {tree="..."}.
  std::string labels = fmt::format("{{tree=\"{}\"}}", options.tree);
  auto gauge = [&](std::string_view name, std::string_view help, double value) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} gauge\n{}{} {}\n", name, help, name, name, labels,
                   value);
  };
  gauge("kestrelvault_retention_last_pass_timestamp_seconds", "When the last retention pass ended.",
        std::chrono::duration<double>(now.time_since_epoch()).count());
  gauge("kestrelvault_retention_last_pass_duration_seconds", "How long the last retention pass took.",
        std::chrono::duration<double>(r.elapsed).count());
  gauge("kestrelvault_retention_segments", "Segments found by the last pass, before deleting.",
        static_cast<double>(r.segments));
  gauge("kestrelvault_retention_deleted_segments", "Segments the last pass deleted.", static_cast<double>(r.deleted));
  gauge("kestrelvault_retention_deleted_bytes", "Bytes the last pass deleted.", static_cast<double>(r.deleted_bytes));
  gauge("kestrelvault_retention_limits_met", "1 when the last pass left every limit met, 0 otherwise.",
        r.limits_met ? 1 : 0);
  if (r.floor_bytes > 0) {
    gauge("kestrelvault_retention_free_bytes", "Free space of the recording tree's file system after the last pass.",
          static_cast<double>(r.space.free));
    gauge("kestrelvault_retention_floor_bytes", "The free space the retention keeps.",
          static_cast<double>(r.floor_bytes));
  }
  if (r.tree_bytes) {
    gauge("kestrelvault_retention_tree_bytes", "Disk space of the segments after the last pass.",
          static_cast<double>(*r.tree_bytes));
    // tree_bytes is set only when the pass had a byte limit, so max_bytes holds a value here as
    // long as options are the ones given to Pass.
    gauge("kestrelvault_retention_max_bytes", "The byte limit of the recording tree.",
          static_cast<double>(*options.limits.max_bytes));
  }
  return out;
}

// Reads a number, fractions included, and an optional unit in powers of 1024: "1.5K", "1.5KB" and
// "1.5KiB" all give 1536.
std::optional<uint64_t> ParseBytes(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value < 0 || end == text.data()) return std::nullopt;
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  if (unit == "B" || unit.empty()) {
    unit = {};
  } else if (unit.size() == 3 && unit.substr(1) == "iB") {
    unit = unit.substr(0, 1);
  } else if (unit.size() == 2 && unit[1] == 'B') {
    unit = unit.substr(0, 1);
  }
  double scale = 1;
  if (!unit.empty()) {
    static constexpr std::string_view kUnits = "KMGTP";
    if (unit.size() != 1) return std::nullopt;
    // Clearing bit 0x20 turns a lower-case ASCII letter into upper case, so "500g" works like
    // "500G".
    size_t at = kUnits.find(static_cast<char>(unit[0] & ~0x20));
    if (at == std::string_view::npos) return std::nullopt;
    scale = std::pow(1024.0, static_cast<double>(at + 1));
  }
  double bytes = value * scale;
  // The bound is 2^64, beyond which the cast is undefined. Written as a negation, the test also
  // refuses NaN, which from_chars can return.
  if (!(bytes < 18446744073709551616.0)) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

// Adds up parts of a whole number and a unit: "1d12h" is 86400 + 43200 = 129600 seconds.
std::optional<std::chrono::seconds> ParseAge(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t total = 0;
  while (!text.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // A number without a unit is refused, which also makes sure that there is a character at end
    // to read.
    if (ec != std::errc() || n < 0 || end == text.data() + text.size()) return std::nullopt;
    int64_t unit = 0;
    switch (*end) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 7 * 86400;
        break;
      default:
        return std::nullopt;
    }
    // Caps one part so that its product with the largest unit, 604800, stays below 2^60 and fits
    // int64_t.
    if (n > (int64_t{1} << 40)) return std::nullopt;
    total += n * unit;
    text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  }
  return std::chrono::seconds(total);
}

// Sets one of the two floor fields and leaves the other alone, so two calls can set both a share
// and a byte floor. On an error limits is unchanged.
base::Error ParseFloor(std::string_view text, Limits* limits) {
  if (!text.empty() && text.back() == '%') {
    double share = 0;
    std::string_view number = text.substr(0, text.size() - 1);
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), share);
    // The number must reach right up to the "%": "10x%" is refused.
    if (ec != std::errc() || end != number.data() + number.size() || share < 0 || share > 100) {
      return base::Error::Format("invalid free-space floor \"{}\": a share is 0% to 100%", text);
    }
    limits->min_free_ratio = share / 100;
    return {};
  }
  std::optional<uint64_t> bytes = ParseBytes(text);
  if (!bytes) return base::Error::Format("invalid free-space floor \"{}\": bytes (500G) or a share (10%)", text);
  limits->min_free_bytes = *bytes;
  return {};
}

}  // namespace retention
