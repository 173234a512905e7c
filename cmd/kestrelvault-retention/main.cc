// kestrelvault-retention: one retention pass over the recording tree.
//
// The recorder never deletes anything; this command, run by a timer, keeps
// the tree within a byte limit, a free-space floor and/or an age limit by
// deleting the oldest segments of all cameras first. The recorder's
// playlists drop a deleted segment on their next pass (a few seconds).
//
// Exit status: 0 after a pass, also when the limits could not be met (the
// log line says so); 1 when the tree could not be read; 2 for a bad
// command line.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "internal/retention/retention.h"
#include "platform/base/clock.h"
#include "platform/base/flags.h"
#include "platform/base/log.h"
#include "protos/gens/playlist_file.h"

int main(int argc, char** argv) {
  base::InstallTestClockFromEnvironment();
  retention::Options options;
  options.tree = "/var/lib/kestrelvault/data";
  std::string max_bytes, min_free, max_age, keep_recent = "2m", metrics_file;
  base::FlagSet flags(argv[0]);
  flags.String("tree", &options.tree, "the recording tree: <dir>/data of the recorder");
  flags.String("max-bytes", &max_bytes, "keep the segments within this much disk space (500G, 2T)");
  flags.String("min-free", &min_free, "keep this much of the file system free (100G, or a share: 10%)");
  flags.String("max-age", &max_age, "delete segments older than this (30d, 12h, 2w)");
  flags.String("keep-recent", &keep_recent, "never delete a segment changed within this time");
  flags.String("metrics-file", &metrics_file,
               "write the pass's outcome there in Prometheus text (node_exporter's textfile collector)");
  flags.Bool("dry-run", &options.dry_run, "list what would be deleted (path, tab, bytes) and delete nothing");
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FlagSet::Result parsed = flags.Parse(args, std::cerr);
  if (parsed.outcome != base::FlagSet::Outcome::kOk) return parsed.ExitStatus();
  if (!parsed.args.empty()) {
    std::cerr << "unexpected argument: " << parsed.args.front() << "\n";
    return 2;
  }

  auto bad = [](const std::string& text) {
    std::cerr << text << "\n";
    return 2;
  };
  if (!max_bytes.empty()) {
    options.limits.max_bytes = retention::ParseBytes(max_bytes);
    if (!options.limits.max_bytes) return bad("invalid -max-bytes \"" + max_bytes + "\": bytes such as 500G or 2T");
  }
  if (!min_free.empty()) {
    if (base::Error err = retention::ParseFloor(min_free, &options.limits); err) return bad(err.Text());
  }
  if (!max_age.empty()) {
    options.limits.max_age = retention::ParseAge(max_age);
    if (!options.limits.max_age) return bad("invalid -max-age \"" + max_age + "\": such as 30d, 12h or 1w2d");
  }
  std::optional<std::chrono::seconds> recent = retention::ParseAge(keep_recent);
  if (!recent) return bad("invalid -keep-recent \"" + keep_recent + "\": such as 2m or 120s");
  options.keep_recent = *recent;
  if (!options.limits.max_bytes && !options.limits.min_free_bytes && !options.limits.min_free_ratio &&
      !options.limits.max_age) {
    return bad("no limit given: -max-bytes, -min-free and/or -max-age");
  }

  retention::PassResult result;
  if (base::Error err = retention::Pass(options, &result); err) {
    base::Logf("retention: {}", err);
    return 1;
  }
  base::Log(retention::PassLine(options, result));
  if (!metrics_file.empty() && !options.dry_run) {
    // Replaced whole by a rename, so that a collector never reads half of
    // it; the temporary name does not end in .prom, which collectors read.
    gens::PlaylistWrite w = gens::WritePlaylistFile(metrics_file, retention::MetricsText(options, result, base::Now()));
    if (w.create || w.write) base::Logf("retention: metrics file: {}", w.create ? w.create : w.write);
  }
  return 0;
}
