#!/usr/bin/python3
"""Soak run: one democam serving many cameras to one recorder for a long time.

Every minute it samples the recorder's memory (RSS, PSS, and the anonymous
part of the RSS: heap and stacks, without the pages of the program and its
libraries, which grow as code runs for the first time), its open files
(/proc/<pid>/fd) and its threads; at the end it stops the recorder with
SIGTERM and checks that
  - memory, open files and threads grew by less than 1% from the sample at
    the end of the warm-up (five minutes by default) to the last sample,
  - the recorder logged no lost RTP packet (loopback loses nothing),
  - every closed segment decodes with `ffmpeg -v error` printing nothing.

  bench/soak/soak.py [--build=build] [--cameras=50] [--minutes=30]
                     [--warmup=5] [--keep=DIR]

Samples go to standard output as they are taken, one line a minute; the
summary and the verdict at the end. The exit status is 0 when every check
holds, 1 otherwise.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=str(REPO / "build"), help="build directory with kestrelvault-writer and democam")
    p.add_argument("--cameras", type=int, default=50)
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--warmup", type=float, default=5, help="minutes before the reference sample")
    p.add_argument("--interval", type=float, default=60, help="seconds between samples")
    p.add_argument("--democam-threads", type=int, default=2)
    p.add_argument("--keep", help="record into this directory and keep it (default: a temporary one, removed)")
    return p.parse_args()


def kib(field_line):
    return int(field_line.split()[1])


def sample(pid):
    """RSS and PSS in KiB, open files, threads of process pid."""
    rss = pss = anon = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = kib(line)
            elif line.startswith("RssAnon:"):
                anon = kib(line)
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = kib(line)
    except OSError:
        pss = -1
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return {"rss": rss, "pss": pss, "anon": anon, "fds": fds, "threads": threads}


def start_democam(build, threads):
    cam = subprocess.Popen(
        [str(Path(build) / "democam"), "--port=0", "--path=/cam", f"--threads={threads}"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = cam.stdout.readline().strip()
    if not line.isdigit():
        cam.kill()
        sys.exit(f"democam did not start: {line!r}")
    return cam, int(line)


def wall_clock_lead():
    """A wall clock 2 s before a minute boundary, so that recording starts at once."""
    now = int(time.time())
    return now - now % 60 + 58 if now % 60 < 58 else now - now % 60 + 118


def segment_number(path):
    m = re.search(r"_(\d+)\.ts$", path.name)
    return int(m.group(1)) if m else -1


def whole_ts_packets(segment):
    data = segment.read_bytes()
    return len(data) % 188 == 0 and all(data[i] == 0x47 for i in range(0, len(data), 188))


def decode_errors(segments):
    """What ffmpeg -v error prints decoding the segments one after another,
    as a player of the playlist reads them: a segment after a rotation
    starts with whatever access unit came next, so it needs the ones before."""
    data = b"".join(s.read_bytes() for s in segments)
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", "pipe:0", "-f", "null", "-"],
                       input=data, capture_output=True)
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace").strip()


def median(values):
    v = sorted(values)
    return v[len(v) // 2]


def main():
    a = parse_args()
    if a.keep:
        root = Path(a.keep)
        root.mkdir(parents=True, exist_ok=True)
    else:
        root = Path(tempfile.mkdtemp(prefix="kv-soak-"))

    cam, port = start_democam(a.build, a.democam_threads)
    ids = [f"cam{i:02d}" for i in range(1, a.cameras + 1)]
    cfg = root / "kestrelvault/writer/internal/config/source.yaml"
    cfg.parent.mkdir(parents=True, exist_ok=True)
    cfg.write_text("".join(f"{i}: rtsp://127.0.0.1:{port}/{i}\n" for i in ids))

    log_path = root / "recorder.log"
    log = open(log_path, "w")
    env = dict(os.environ, KESTRELVAULT_TEST_WALL_CLOCK=str(wall_clock_lead()))
    rec = subprocess.Popen([str(Path(a.build) / "kestrelvault-writer"), "-dir", str(root)],
                           stdout=log, stderr=subprocess.STDOUT, env=env)
    print(f"recorder pid {rec.pid}, democam port {port}, {a.cameras} cameras, {a.minutes} minutes, dir {root}",
          flush=True)
    print("minute  rss_kib  pss_kib anon_kib  fds  threads", flush=True)

    try:
        return run(a, root, cam, rec, log, log_path)
    finally:
        for p in (rec, cam):
            if p.poll() is None:
                p.kill()
                p.wait()


def run(a, root, cam, rec, log, log_path):
    samples = []
    started = time.monotonic()
    end = started + a.minutes * 60
    failed_early = None
    next_at = started + a.interval
    while True:
        now = time.monotonic()
        if rec.poll() is not None:
            failed_early = f"the recorder ended by itself with status {rec.returncode}"
            break
        if now >= next_at:
            s = sample(rec.pid)
            s["minute"] = (now - started) / 60
            samples.append(s)
            print(f"{s['minute']:6.1f} {s['rss']:8d} {s['pss']:8d} {s['anon']:8d} {s['fds']:4d} {s['threads']:8d}",
                  flush=True)
            next_at += a.interval
        if now >= end:
            break
        time.sleep(min(1.0, max(0.0, min(next_at, end) - time.monotonic())))

    if failed_early is None:
        rec.send_signal(signal.SIGTERM)
        try:
            rec.wait(30)
        except subprocess.TimeoutExpired:
            rec.kill()
            rec.wait()
            failed_early = "the recorder did not end within 30 s of SIGTERM"
    cam.kill()
    cam.wait()
    log.close()

    problems = []
    if failed_early:
        problems.append(failed_early)
    elif rec.returncode != 128 + signal.SIGTERM and rec.returncode != -signal.SIGTERM:
        problems.append(f"status {rec.returncode} after SIGTERM")

    text = log_path.read_text(errors="replace")
    lost = [l for l in text.splitlines() if re.search(r"\d+ RTP packets? lost", l)]
    panics = [l for l in text.splitlines() if "panic:" in l]
    problems += [f"log: {l}" for l in panics]
    if lost:
        problems.append(f"{len(lost)} 'lost' lines, first: {lost[0]}")

    # Growth from the end of the warm-up to the end of the run: the median
    # of three samples at each end, so that one sample taken while a
    # rotation or a playlist pass holds a little more does not decide.
    print("\nsummary", flush=True)
    after = [s for s in samples if s["minute"] >= a.warmup - 1e-6]
    if len(after) < 6:
        problems.append(f"{len(after)} samples after the warm-up; at least six are needed to measure growth")
    else:
        first3, last3 = after[:3], after[-3:]
        for key in ("rss", "pss", "anon", "fds", "threads"):
            ref, end_value = median(s[key] for s in first3), median(s[key] for s in last3)
            lo, hi = min(s[key] for s in after), max(s[key] for s in after)
            growth = (end_value - ref) / ref * 100 if ref else 0.0
            print(f"  {key:8s} minutes {first3[0]['minute']:.1f}-{first3[-1]['minute']:.1f}: {ref}, "
                  f"minutes {last3[0]['minute']:.1f}-{last3[-1]['minute']:.1f}: {end_value}, "
                  f"min/max after the warm-up: {lo}/{hi}, growth {growth:+.2f}%", flush=True)
            if growth >= 1.0:
                problems.append(f"{key} grew by {growth:.2f}% after the warm-up")

    # Every segment is closed now: the rotations closed all but the last
    # of each camera, and SIGTERM flushed and closed those.
    per_camera = {}
    for seg in root.glob("data/*/*/*.ts"):
        per_camera.setdefault(seg.parts[-3], []).append(seg)
    bad, broken, count = [], [], 0
    for segs in per_camera.values():
        segs.sort(key=segment_number)
        count += len(segs)
        broken += [s for s in segs if not whole_ts_packets(s)]
    # One ffmpeg per camera, as many at once as there are cores: half an
    # hour of one camera takes ffmpeg some thirty seconds.
    cams = sorted(per_camera)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        results = list(pool.map(lambda c: decode_errors(per_camera[c]), cams))
    for cam_id, (status, out) in zip(cams, results):
        if status != 0 or out:
            bad.append((cam_id, out.splitlines()[:3]))
    sizes = [len(v) for v in per_camera.values()]
    print(f"  segments: {count} for {len(per_camera)} cameras ({min(sizes, default=0)}..{max(sizes, default=0)} each); "
          f"not whole TS packets: {len(broken)}; cameras whose segments do not decode cleanly: {len(bad)}", flush=True)
    print(f"  lost lines: {len(lost)}", flush=True)
    problems += [f"{s}: not whole 188-byte TS packets" for s in broken[:10]]
    for cam_id, out in bad[:10]:
        problems.append(f"{cam_id}: {' | '.join(out) or 'ffmpeg failed'}")
    if len(per_camera) != a.cameras:
        problems.append(f"segments for {len(per_camera)} cameras, wanted {a.cameras}")

    if problems:
        print("\nFAIL", flush=True)
        for p in problems:
            print("  " + p, flush=True)
    else:
        print("\nPASS", flush=True)
    if not a.keep and not problems:
        shutil.rmtree(root)
    elif not a.keep:
        print(f"kept {root} for a look", flush=True)
    return 1 if problems else 0


def stop_on_signal(signum, frame):
    # Raised in the main loop, so that the children are ended on the way out.
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop_on_signal)
    sys.exit(main())
