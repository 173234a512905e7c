#!/usr/bin/python3
"""Soak run: one democam serving many cameras to one recorder for a long time.

Every minute it samples the recorder's memory (RSS, PSS, and the anonymous
part of the RSS: heap and stacks, without the pages of the program and its
libraries, which grow as code runs for the first time), tcmalloc's own
figures (/debug/pprof/mallocstats: bytes in use, the heap, its free,
cached and unmapped parts), the segments on disk, its open files
(/proc/<pid>/fd) and its threads; at the end it stops the recorder with
SIGTERM and checks that
  - memory, net of what the segment listings hold (they grow by one entry
    per segment, as they should), open files and threads grew by less
    than 1% from the end of the warm-up (five minutes by default) to the
    end,
  - the recorder logged no lost RTP packet (loopback loses nothing),
  - every closed segment decodes with `ffmpeg -v error` printing nothing.

It runs in a network namespace of its own when it can (unshare), so that
the recorder's diagnostics port 6060 is its own and not another
recorder's on the same machine.

  bench/soak/soak.py [--build=build] [--cameras=50] [--minutes=30]
                     [--warmup=5] [--keep=DIR] [--env NAME=VALUE ...]

Samples go to standard output as they are taken, one line a minute; the
summary and the verdict at the end. The exit status is 0 when every check
holds, 1 otherwise.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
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
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                   help="set in the recorder's environment, e.g. TCMALLOC_RELEASE_RATE=10 (repeatable)")
    p.add_argument("--samples", help="also write every sample to this file, one JSON object a line")
    p.add_argument("--decode-jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                   help="ffmpeg processes at once for the decoding at the end (default: half the cores)")
    p.add_argument("--shared-network", action="store_true",
                   help="do not move into a network namespace of its own")
    return p.parse_args()


NETNS_MARK = "KV_SOAK_OWN_NETWORK"


def own_network():
    """Runs this script again inside a new network namespace with its
    loopback up, so that port 6060 and the democam's port are nobody
    else's. Returns when that is not possible (the caller goes on in the
    shared network); otherwise exits with the inner run's status."""
    if os.environ.get(NETNS_MARK) or not shutil.which("unshare") or not shutil.which("ip"):
        return
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    probe = subprocess.run(["unshare", "--net", *user, "true"], capture_output=True)
    if probe.returncode != 0:
        print("note: no network namespace of its own (unshare failed); the diagnostics port may be taken",
              flush=True)
        return
    cmd = ["unshare", "--net", *user, "/bin/sh", "-c", 'ip link set lo up && exec "$0" "$@"',
           sys.executable, str(Path(__file__).resolve()), *sys.argv[1:]]
    env = dict(os.environ, **{NETNS_MARK: "1"})
    child = subprocess.Popen(cmd, env=env)
    try:
        sys.exit(child.wait())
    except KeyboardInterrupt:
        child.send_signal(signal.SIGTERM)
        sys.exit(child.wait())


def kib(field_line):
    return int(field_line.split()[1])


DIAG = "http://127.0.0.1:6060/debug/pprof/"

# tcmalloc's figures, in KiB in the samples: the name in a sample, the
# property on /debug/pprof/mallocstats.
MALLOC_FIGURES = {
    "inuse": "generic.current_allocated_bytes",
    "heap": "generic.heap_size",
    "pagefree": "tcmalloc.pageheap_free_bytes",
    "unmapped": "tcmalloc.pageheap_unmapped_bytes",
    "central": "tcmalloc.central_cache_free_bytes",
    "transfer": "tcmalloc.transfer_cache_free_bytes",
    "threadcache": "tcmalloc.current_total_thread_cache_bytes",
}


def diag_get(path, timeout=10):
    with urllib.request.urlopen(DIAG + path, timeout=timeout) as r:
        return r.read().decode(errors="replace")


def malloc_figures():
    """tcmalloc's figures in KiB, or {} when the listener does not answer
    (another process holds the port, or a build without tcmalloc)."""
    try:
        text = diag_get("mallocstats")
    except OSError:
        return {}
    props = {}
    for line in text.splitlines():
        if not line:
            break
        name, _, value = line.partition(" ")
        if value.isdigit():
            props[name] = int(value)
    figures = {k: props[v] // 1024 for k, v in MALLOC_FIGURES.items() if v in props}
    if "heap" in figures and "unmapped" in figures:
        # What the heap costs in memory: the part not given back, and of
        # it what is free (cached objects and free pages).
        figures["heapmapped"] = figures["heap"] - figures["unmapped"]
        if "inuse" in figures:
            figures["kept"] = figures["heapmapped"] - figures["inuse"]
    if all(k in figures for k in ("threadcache", "central", "transfer")):
        # Freed objects the caches hold for reuse; their pages have been
        # written (a free object carries its list link), so they are in the RSS.
        figures["cached"] = figures["threadcache"] + figures["central"] + figures["transfer"]
    return figures


def listener_is_ours(root):
    """True when the process on the diagnostics port records into root."""
    try:
        return str(root) in diag_get("cmdline").split("\0")
    except OSError:
        return False


def sample(pid):
    """RSS and PSS in KiB, open files, threads of process pid."""
    rss = pss = anon = pss_anon = 0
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
                elif line.startswith("Pss_Anon:"):
                    pss_anon = kib(line)
    except OSError:
        pss = pss_anon = -1
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return {"rss": rss, "pss": pss, "pssanon": pss_anon, "anon": anon, "fds": fds, "threads": threads}


def segment_counts(root):
    """Segments on disk per segment directory (one listing each)."""
    counts = {}
    for seg in root.glob("data/*/*/*.ts"):
        counts[seg.parent] = counts.get(seg.parent, 0) + 1
    return counts


def listing_costs(build, most):
    """Bytes one segment listing holds with n segments, n = 0..most, as
    soak_listing_cost measures them; None without the tool."""
    tool = Path(build) / "soak_listing_cost"
    if not tool.exists():
        return None
    r = subprocess.run([str(tool), str(most)], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return [int(line.split()[1]) for line in r.stdout.split("\n") if line.strip()]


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


# The columns of a sample line, with their width.
COLUMNS = [("minute", 6), ("rss", 7), ("pss", 7), ("pssanon", 7), ("anon", 7), ("inuse", 7), ("heapmapped", 10),
           ("kept", 6), ("cached", 6), ("pagefree", 8), ("threadcache", 11), ("central", 7), ("segments", 8), ("listing", 7), ("fds", 4),
           ("threads", 7)]

# What the summary measures: the name in a sample and how it reads, and
# whether the segment listings' growth is taken off before the 1% check.
# Total PSS is shown but not checked: its file-backed part moves with the
# other processes that map the same libraries.
MEASURES = [
    ("rss", "RSS KiB", True, True),
    ("pss", "PSS KiB", True, False),
    ("pssanon", "PSS of anonymous memory KiB", True, True),
    ("anon", "anonymous RSS KiB", True, True),
    ("inuse", "heap in use KiB (tcmalloc)", True, True),
    ("heapmapped", "heap not given back KiB (tcmalloc)", True, False),
    ("kept", "free memory tcmalloc keeps KiB", True, False),
    ("cached", "free objects in its caches KiB", True, False),
    ("pagefree", "free pages in the heap KiB", False, False),
    ("threadcache", "thread caches KiB", False, False),
    ("central", "central caches KiB", False, False),
    ("fds", "open files", False, True),
    ("threads", "threads", False, True),
]


# The measures that hold the listings, whose growth is taken off.
NET_OF_LISTINGS = {"rss", "pssanon", "anon", "inuse"}


def main():
    a = parse_args()
    if not a.shared_network:
        own_network()
    if a.keep:
        root = Path(a.keep).resolve()
        root.mkdir(parents=True, exist_ok=True)
    else:
        root = Path(tempfile.mkdtemp(prefix="kv-soak-"))

    # Segments per camera stay below the minutes plus the one open.
    costs = listing_costs(a.build, int(a.minutes) + 5)
    if costs is None:
        print("note: no soak_listing_cost in the build: the listings' part is not taken off", flush=True)

    cam, port = start_democam(a.build, a.democam_threads)
    ids = [f"cam{i:02d}" for i in range(1, a.cameras + 1)]
    cfg = root / "kestrelvault/writer/internal/config/source.yaml"
    cfg.parent.mkdir(parents=True, exist_ok=True)
    cfg.write_text("".join(f"{i}: rtsp://127.0.0.1:{port}/{i}\n" for i in ids))

    log_path = root / "recorder.log"
    log = open(log_path, "w")
    env = dict(os.environ, KESTRELVAULT_TEST_WALL_CLOCK=str(wall_clock_lead()))
    env.pop(NETNS_MARK, None)
    for setting in a.env:
        name, _, value = setting.partition("=")
        env[name] = value
    rec = subprocess.Popen([str(Path(a.build) / "kestrelvault-writer"), "-dir", str(root)],
                           stdout=log, stderr=subprocess.STDOUT, env=env)
    inside = "its own network namespace" if os.environ.get(NETNS_MARK) else "the shared network"
    print(f"recorder pid {rec.pid}, democam port {port}, {a.cameras} cameras, {a.minutes} minutes, dir {root}, "
          f"in {inside}" + (f", environment {' '.join(a.env)}" if a.env else ""), flush=True)
    print(" ".join(f"{name:>{width}s}" for name, width in COLUMNS), flush=True)

    try:
        return run(a, root, cam, rec, log, log_path, costs)
    finally:
        for p in (rec, cam):
            if p.poll() is None:
                p.kill()
                p.wait()


def take_sample(a, root, rec, started, costs, ours):
    s = sample(rec.pid)
    s["minute"] = (time.monotonic() - started) / 60
    if ours:
        s.update(malloc_figures())
    counts = segment_counts(root)
    s["segments"] = sum(counts.values())
    if costs is not None:
        s["listing"] = sum(costs[min(n, len(costs) - 1)] for n in counts.values()) // 1024
    return s


def print_sample(s):
    cells = []
    for name, width in COLUMNS:
        v = s.get(name)
        cells.append(f"{'-':>{width}s}" if v is None else f"{v:{width}.1f}" if name == "minute" else f"{v:{width}d}")
    print(" ".join(cells), flush=True)


def slope(points):
    """Least-squares slope of (minute, value) points, per minute."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    den = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / den if den else 0.0


def summarize(a, samples, problems):
    """Growth after the warm-up of every measure, what it is made of (the
    segment listings, the rest of the heap in use, what the allocator
    keeps free), and the rates by quarter that tell retention that levels
    off from a leak. Appends what fails to problems."""
    after = [s for s in samples if s["minute"] >= a.warmup - 1e-6]
    if len(after) < 6:
        print("\nsummary", flush=True)
        problems.append(f"{len(after)} samples after the warm-up; at least six are needed to measure growth")
        return
    # The median of a few samples at each end, so that one sample taken
    # while a rotation or a playlist pass holds a little more does not
    # decide: five when there are enough, else three.
    k = 5 if len(after) >= 15 else 3
    head, tail = after[:k], after[-k:]
    span = median(s["minute"] for s in tail) - median(s["minute"] for s in head)
    print(f"\nsummary: growth after the warm-up, the median of samples at minutes {head[0]['minute']:.1f}-"
          f"{head[-1]['minute']:.1f} against those at minutes {tail[0]['minute']:.1f}-{tail[-1]['minute']:.1f} "
          f"({span:.1f} minutes apart; the heap in use by the lowest sample of each)", flush=True)

    def ref_end(key):
        if any(key not in s for s in head + tail):
            return None, None
        # The heap in use by its floor: a sample may catch playlists on
        # their way to the disk, which a leak would not explain.
        pick = min if key == "inuse" else median
        return pick(s[key] for s in head), pick(s[key] for s in tail)

    seg_ref, seg_end = ref_end("segments")
    lref, lend = ref_end("listing")
    listing_growth = (lend - lref) if lref is not None else None
    print(f"  segments on disk {seg_ref} -> {seg_end}", flush=True)
    if listing_growth is not None:
        per_segment = listing_growth * 1024 / max(1, seg_end - seg_ref)
        print(f"  segment listings {lref} -> {lend} KiB: +{listing_growth} KiB, {per_segment:.0f} bytes per new "
              f"segment", flush=True)
    print(f"  {'':36s} {'start':>8s} {'end':>8s} {'growth':>8s} {'KiB/min':>8s} {'net of':>8s} {'min/max':>17s}",
          flush=True)
    print(f"  {'':36s} {'':>8s} {'':>8s} {'':>8s} {'':>8s} {'listings':>8s}", flush=True)
    for key, label, is_memory, checked in MEASURES:
        ref, end_value = ref_end(key)
        if ref is None:
            print(f"  {label:36s} not sampled", flush=True)
            if checked and key == "inuse":
                problems.append("tcmalloc's figures were not sampled: the diagnostics listener did not answer "
                                "for this recorder")
            continue
        lo, hi = min(s[key] for s in after), max(s[key] for s in after)
        growth = (end_value - ref) / ref * 100 if ref else 0.0
        net = None
        if key in NET_OF_LISTINGS and listing_growth is not None:
            net = (end_value - ref - listing_growth) / ref * 100 if ref else 0.0
        rate = f"{(end_value - ref) / span:+8.1f}" if is_memory and span > 0 else f"{'':>8s}"
        net_text = f"{net:+7.2f}%" if net is not None else f"{'':>8s}"
        print(f"  {label:36s} {ref:8d} {end_value:8d} {growth:+7.2f}% {rate} {net_text} {f'{lo}/{hi}':>17s}",
              flush=True)
        judged = net if net is not None else growth
        if checked and judged >= 1.0:
            what = " net of the segment listings" if net is not None else ""
            problems.append(f"{label} grew by {judged:.2f}%{what} after the warm-up")

    # What the growth of the anonymous memory is made of.
    aref, aend = ref_end("anon")
    iref, iend = ref_end("inuse")
    cref, cend = ref_end("cached")
    if iref is not None and cref is not None and listing_growth is not None:
        d_anon, d_inuse, d_cached = aend - aref, iend - iref, cend - cref
        parts = ", ".join(f"{name} {ref_end(key)[1] - ref_end(key)[0]:+d}"
                          for key, name in (("threadcache", "thread caches"), ("central", "central caches"),
                                            ("transfer", "transfer caches")))
        print(f"  the growth of the anonymous memory, {d_anon:+d} KiB, is made of", flush=True)
        print(f"    {listing_growth:+8d} KiB  segment listings", flush=True)
        print(f"    {d_inuse - listing_growth:+8d} KiB  the rest of the heap in use", flush=True)
        print(f"    {d_cached:+8d} KiB  freed objects tcmalloc's caches hold ({parts})", flush=True)
        print(f"    {d_anon - d_inuse - d_cached:+8d} KiB  the rest: free pages of the heap once written, stacks, "
              f"the allocator's metadata", flush=True)

    # Rates by quarter of the time after the warm-up: a leak keeps its rate,
    # retention that levels off slows down to nothing.
    quarters = [[] for _ in range(4)]
    t0, t1 = after[0]["minute"], after[-1]["minute"]
    for s in after:
        q = min(3, int((s["minute"] - t0) / max(1e-9, t1 - t0) * 4))
        quarters[q].append(s)
    bounds = [f"{q[0]['minute']:.0f}-{q[-1]['minute']:.0f}" if q else "-" for q in quarters]
    print(f"  KiB a minute by quarter of the time after the warm-up (least squares; minutes {', '.join(bounds)}):",
          flush=True)
    for key in ("rss", "anon", "inuse", "cached", "listing"):
        if any(key not in s for s in after):
            continue
        rates = [slope([(s["minute"], s[key]) for s in q]) for q in quarters]
        print(f"    {key:12s} " + " ".join(f"{r:+7.1f}" for r in rates), flush=True)
    if all("listing" in s for s in after) and all(quarters):
        # The anonymous memory rather than the RSS: the kernel may take the
        # program's file pages back at any time, which moves the RSS.
        net = [slope([(s["minute"], s["anon"] - s["listing"]) for s in q]) for q in quarters]
        # Levelling off: the last quarter grows at under a quarter of the
        # first one's rate, or by less than 1 KiB a minute.
        levels = net[3] < 1.0 or net[3] < net[0] / 4
        print(f"  anonymous memory net of the listings: {net[0]:+.1f} KiB a minute in the first quarter, "
              f"{net[3]:+.1f} in the last: {'levels off' if levels else 'keeps growing'}", flush=True)


def run(a, root, cam, rec, log, log_path, costs):
    samples = []
    started = time.monotonic()
    end = started + a.minutes * 60
    failed_early = None
    next_at = started + a.interval
    ours = None  # whether the diagnostics port is this recorder's, found at the first sample
    sample_file = open(a.samples, "w") if a.samples else None
    while True:
        now = time.monotonic()
        if rec.poll() is not None:
            failed_early = f"the recorder ended by itself with status {rec.returncode}"
            break
        if now >= next_at:
            if ours is None:
                ours = listener_is_ours(root)
                if not ours:
                    print("note: the diagnostics port 6060 is not this recorder's: no tcmalloc figures", flush=True)
            s = take_sample(a, root, rec, started, costs, ours)
            samples.append(s)
            print_sample(s)
            if sample_file:
                sample_file.write(json.dumps(s) + "\n")
                sample_file.flush()
            next_at += a.interval
        if now >= end:
            break
        time.sleep(min(1.0, max(0.0, min(next_at, end) - time.monotonic())))
    if sample_file:
        sample_file.close()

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

    summarize(a, samples, problems)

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
    # One ffmpeg per camera, on half the cores by default, so that the
    # machine's other work goes on: half an hour of one camera takes ffmpeg
    # some thirty seconds.
    cams = sorted(per_camera)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.decode_jobs)) as pool:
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
