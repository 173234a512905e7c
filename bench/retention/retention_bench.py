#!/usr/bin/env python3
"""One retention pass over a large recording tree: time and peak memory.

Makes a tree of CAMERAS cameras x DAYS days of one-minute segments (empty
files named as the recorder names them) on a scratch directory of a real
disk, runs kestrelvault-retention over it in the ways a timer would, and
prints one line per pass: wall time, CPU time and peak resident memory of
the pass's process. The tree is removed afterwards.

  bench/retention/retention_bench.py [--cameras 100] [--days 30]
      [--scratch /var/tmp] [--binary build/kestrelvault-retention]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def make_tree(data, cameras, days):
    minutes = days * 24 * 60
    # The newest segment a few minutes old, the oldest DAYS days before.
    end = int(time.time()) // 60 * 60 - 300
    stamps = [time.strftime("%H-%M-%S_%d-%m-%Y", time.localtime(end - (minutes - 1 - m) * 60)) for m in range(minutes)]
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    for c in range(cameras):
        seg_dir = os.path.join(data, "cam%03d" % c, "1280x720")
        os.makedirs(seg_dir)
        fd_dir = os.open(seg_dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for m, stamp in enumerate(stamps):
                os.close(os.open("%s_videoFragment_%d.ts" % (stamp, m), flags, 0o644, dir_fd=fd_dir))
        finally:
            os.close(fd_dir)
        with open(os.path.join(seg_dir, "Media.m3u8"), "w") as f:
            f.write("#EXTM3U\n")
    return cameras * minutes


def run_pass(binary, data, name, args):
    start = time.monotonic()
    with open(os.devnull, "w") as null:
        proc = subprocess.Popen([binary, "-tree", data, "-keep-recent=0s"] + args,
                                stdout=null, stderr=subprocess.PIPE, text=True)
        _, status, usage = os.wait4(proc.pid, 0)
        err = proc.stderr.read()
    wall = time.monotonic() - start
    if status != 0:
        sys.exit("%s: exit status %d: %s" % (name, status, err))
    line = err.strip().splitlines()[-1] if err.strip() else ""
    print("%-44s wall %6.2f s  user %6.2f s  sys %6.2f s  max RSS %7.1f MiB" %
          (name, wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss / 1024))
    print("    " + line.split(" ", 2)[-1])
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cameras", type=int, default=100)
    ap.add_argument("--days", type=int, default=30)
    ap.add_argument("--scratch", default="/var/tmp")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "kestrelvault-retention"))
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kv-retention-bench-", dir=a.scratch)
    data = os.path.join(work, "data")
    try:
        t = time.monotonic()
        n = make_tree(data, a.cameras, a.days)
        print("tree: %d cameras x %d days = %d segments, made in %.0f s (%s)" %
              (a.cameras, a.days, n, time.monotonic() - t, a.scratch))
        # Cold-ish and warm runs of the pass a timer makes when nothing is
        # due, then the passes that do work.
        run_pass(a.binary, data, "floor met (names only)", ["-min-free=1"])
        run_pass(a.binary, data, "floor met (names only), again", ["-min-free=1"])
        run_pass(a.binary, data, "byte limit met (stat of every segment)", ["-max-bytes=1P"])
        run_pass(a.binary, data, "dry run, all but the newest listed", ["-max-age=1s", "-dry-run"])
        run_pass(a.binary, data, "age limit: delete the oldest day", ["-max-age=%dd" % (a.days - 1)])
    finally:
        t = time.monotonic()
        shutil.rmtree(work)
        print("tree removed in %.0f s" % (time.monotonic() - t))


if __name__ == "__main__":
    main()
