#!/usr/bin/python3
"""Records the same N loopback camera streams with kestrelvault-writer,
ffmpeg, GStreamer and the bare receive-and-write floor (rtsp_floor), one
program after another, and prints what each costs: CPU per stream, memory
per camera, packets lost, whether the segments decode, and the ratios to
ffmpeg and to the floor. bench/README-compare.md tells how to read it.

  bench/compare/compare.py                       # N = 1, 10, 100 over TCP
  bench/compare/compare.py --n=1000 --programs=kestrelvault-writer,floor

Every stream comes from one democam process on 127.0.0.1 (cameras
/stream1 ... /streamN); nothing is sent anywhere else.
"""

import argparse
import concurrent.futures
import datetime
import glob
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLK_TCK = os.sysconf("SC_CLK_TCK")
NPROC = os.cpu_count() or 1
PROGRAMS = ["kestrelvault-writer", "ffmpeg", "gstreamer", "floor"]
FPS = 25


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# --- /proc readings -------------------------------------------------------


def cpu_ticks(pid):
    """utime + stime of a process, in clock ticks; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)
    except (OSError, IndexError, ValueError):
        return None


def cpu_reading(pid):
    """A process's CPU time so far, read two ways: utime + stime in clock
    ticks, and {tid: (name, ns)} of its threads, ns the time the thread has
    run (the first field of /proc/PID/task/TID/schedstat), None when they
    could not be read. None once it is gone."""
    ticks = cpu_ticks(pid)
    if ticks is None:
        return None
    try:
        threads = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                threads[tid] = (f.read().strip(), ns)
        return ticks, threads
    except (OSError, IndexError, ValueError):
        return ticks, None


def cpu_by_thread(before, after):
    """Seconds of CPU between two readings by kind of thread: the thread's
    name without a trailing number or "-<number>" (io-1 and io-2 are "io"),
    for the threads that ran at both."""
    kinds = {}
    if before is None or after is None or before[1] is None or after[1] is None:
        return kinds
    for tid, (name, ns) in after[1].items():
        if tid in before[1]:
            kind = re.sub(r"-?[0-9]+$", "", name) or name
            kinds[kind] = kinds.get(kind, 0) + (ns - before[1][tid][1]) / 1e9
    return kinds


def cpu_seconds(before, after):
    """CPU seconds of a process between two readings, and whether they are
    exact; None when it is gone. The threads' times are exact to the
    nanosecond when the same threads ran at both readings (a thread that
    ended between them takes its time with it); else utime + stime, which
    move in clock ticks (10 ms)."""
    if before is None or after is None:
        return None
    b, e = before[1], after[1]
    if b is not None and e is not None and b.keys() == e.keys():
        return sum(ns for _, ns in e.values()) / 1e9 - sum(ns for _, ns in b.values()) / 1e9, True
    return (after[0] - before[0]) / CLK_TCK, False


def merge_kinds(dicts):
    out = {}
    for d in dicts:
        for k, v in d.items():
            out[k] = out.get(k, 0) + v
    return out


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def udp_drops():
    """The kernel's count of UDP datagrams dropped on reception for want of
    memory, in this network namespace (/proc/net/snmp): RcvbufErrors for a
    full receive buffer, MemErrors once the UDP memory of the whole machine,
    every namespace's sockets together, is past net.ipv4.udp_mem's limit."""
    try:
        with open("/proc/net/snmp") as f:
            rows = [line.split() for line in f if line.startswith("Udp:")]
        return int(rows[1][rows[0].index("RcvbufErrors")]) + int(rows[1][rows[0].index("MemErrors")])
    except (OSError, IndexError, ValueError):
        return None


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {
        "nproc": NPROC,
        "cpu": model,
        "kernel": os.uname().release,
        "date": datetime.date.today().isoformat(),
    }


# --- the load source -------------------------------------------------------


class Democam:
    def __init__(self, binary, clips, threads, transport, work, extra=()):
        self.err = open(os.path.join(work, "democam.err"), "w")
        args = [binary, "--listen=127.0.0.1", "--port=0", f"--clips={clips}", f"--threads={threads}", *extra]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.isdigit():
            raise SystemExit(f"democam did not start (see {self.err.name})")
        self.port = int(line)
        self.transport = transport

    def url(self, i):
        return f"rtsp://127.0.0.1:{self.port}/stream{i}"

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


# --- the programs ------------------------------------------------------------
#
# Each launcher starts the program for n cameras and returns its processes;
# each keeps its output under out/.


def launch_recorder(a, cam, n, out):
    conf = os.path.join(out, "kestrelvault", "writer", "internal", "config")
    os.makedirs(conf)
    with open(os.path.join(conf, "source.yaml"), "w") as f:
        for i in range(1, n + 1):
            f.write(f"cam{i}: {cam.url(i)}\n")
    env = dict(os.environ)
    # The recording starts at the next whole minute; a wall clock that starts
    # 2 s before one spares the wait.
    now = int(time.time())
    env["KESTRELVAULT_TEST_WALL_CLOCK"] = str(now - now % 60 + 58)
    for kv in a.recorder_env:
        k, _, v = kv.partition("=")
        env[k] = v
    err = open(os.path.join(out, "recorder.err"), "w")
    binary = a.recorder or os.path.join(a.build, "kestrelvault-writer")
    return [subprocess.Popen([binary, "-dir", out], stdin=subprocess.DEVNULL, stderr=err, env=env)]


def launch_ffmpeg(a, cam, n, out):
    procs = []
    for i in range(1, n + 1):
        d = os.path.join(out, f"cam{i}")
        os.makedirs(d)
        err = open(os.path.join(d, "ffmpeg.err"), "w")
        # -map 0:v: the segments carry video only, as the recorder's do (and
        # MPEG-TS has no place for G.711). -fflags nobuffer: ffmpeg 5.1 hands
        # the first packet of an RTSP stream with B-frames on without any
        # timestamp when it was read while probing, and its MPEG-TS muxer then
        # gives up; without the probe buffer the first packet is timed.
        args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-fflags", "nobuffer",
                "-rtsp_transport", cam.transport, "-i", cam.url(i), "-map", "0:v", "-c", "copy",
                "-f", "segment", "-segment_time", "60", "-segment_format", "mpegts",
                os.path.join(d, "seg%05d.ts")]
        procs.append(subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err))
    return procs


def launch_gstreamer(a, cam, n, out):
    procs = []
    for i in range(1, n + 1):
        d = os.path.join(out, f"cam{i}")
        os.makedirs(d)
        err = open(os.path.join(d, "gst.err"), "w")
        # The audio pad stays unlinked (rtspsrc still sets it up and receives
        # it). Linking both pads through caps filters leaves about one
        # pipeline in twenty without any output: gst-launch's delayed
        # linking races with the pads rtspsrc adds.
        args = ["gst-launch-1.0", "-e", "-q",
                "rtspsrc", f"location={cam.url(i)}", f"protocols={cam.transport}", "!",
                "rtph264depay", "!", "h264parse", "!",
                "splitmuxsink", "muxer=mpegtsmux", f"location={os.path.join(d, 'seg%05d.ts')}",
                "max-size-time=60000000000"]
        procs.append(subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err))
    return procs


def launch_floor(a, cam, n, out):
    err = open(os.path.join(out, "floor.err"), "w")
    binary = a.floor or os.path.join(a.build, "bench", "rtsp_floor")
    base = f"rtsp://127.0.0.1:{cam.port}/stream"
    args = [binary, f"--url={base}", f"--n={n}", f"--out={out}", f"--transport={cam.transport}"]
    return [subprocess.Popen(args, stdin=subprocess.DEVNULL, stderr=err)]


LAUNCH = {
    "kestrelvault-writer": launch_recorder,
    "ffmpeg": launch_ffmpeg,
    "gstreamer": launch_gstreamer,
    "floor": launch_floor,
}


# --- what each program reports -----------------------------------------------


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def packets_lost(prog, out):
    """Packets lost as the program reports them; None when it reports none."""
    if prog == "kestrelvault-writer":
        return sum(int(m) for m in re.findall(r"(\d+) RTP packets? lost", read(os.path.join(out, "recorder.err"))))
    if prog == "ffmpeg":
        return sum(int(m) for f in glob.glob(os.path.join(out, "cam*", "ffmpeg.err"))
                   for m in re.findall(r"RTP: missed (\d+) packets", read(f)))
    if prog == "floor":
        m = re.search(r"lost (\d+)", read(os.path.join(out, "floor.err")))
        return int(m.group(1)) if m else None
    return None  # rtspsrc counts its losses in the jitter buffer and prints nothing


def segments(prog, out, n):
    """Segment files per camera, in recording order."""
    def number(path):
        m = re.search(r"(\d+)\.ts$", path)
        return int(m.group(1)) if m else 0

    cams = {}
    for i in range(1, n + 1):
        if prog == "kestrelvault-writer":
            pattern = os.path.join(out, "data", f"stream{i}", "1280x720", "*.ts")
        else:
            pattern = os.path.join(out, f"cam{i}", "seg*.ts")
        cams[i] = sorted(glob.glob(pattern), key=number)
    return cams


def decode(path):
    """(frames decoded, error text or "") for one segment."""
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-f", "null",
                        "-progress", "pipe:1", "-nostats", "-"], capture_output=True, text=True)
    frames = 0
    for line in p.stdout.splitlines():
        if line.startswith("frame="):
            frames = int(line.split("=", 1)[1])
    # The null muxer's complaints about output timestamps (and their
    # repetition counts) are not decoding errors.
    errors = [l for l in p.stderr.splitlines()
              if l.strip() and not l.startswith("[null @") and "Last message repeated" not in l]
    if p.returncode != 0 and not errors:
        errors = [f"ffmpeg exit status {p.returncode}"]
    if frames == 0 and not errors:
        errors = ["no frame"]
    return frames, "; ".join(errors[:3])


def check_segments(prog, out, n, sample):
    """Decodes every segment of up to sample cameras, spread over 1..n."""
    cams = segments(prog, out, n)
    if n <= sample:
        picks = list(range(1, n + 1))
    else:
        picks = sorted({1 + round(k * (n - 1) / max(1, sample - 1)) for k in range(sample)})
    jobs = [(i, f) for i in picks for f in cams[i]]
    result = {"cameras": len(picks), "segments": len(jobs), "bad": 0, "first_error": "",
              "recorded_s": None, "cameras_without_segment": sum(1 for i in cams if not cams[i])}
    frames_per_cam = {i: 0 for i in picks}
    with concurrent.futures.ThreadPoolExecutor(max_workers=NPROC) as pool:
        for (i, f), (frames, err) in zip(jobs, pool.map(lambda j: decode(j[1]), jobs)):
            frames_per_cam[i] += frames
            if err:
                result["bad"] += 1
                if not result["first_error"]:
                    result["first_error"] = f"{os.path.relpath(f, out)}: {err}"
    if picks:
        result["recorded_s"] = sum(frames_per_cam.values()) / len(picks) / FPS
    return result


# --- one run -----------------------------------------------------------------


def run_one(a, prog, transport, n):
    out = os.path.join(a.work, f"{prog}-{transport}-{n}")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    threads = a.democam_threads or max(1, min(NPROC // 2, math.ceil(n / 150)))
    extra = list(a.democam_arg)
    if transport == "tcp":
        # The recorder tries UDP first; refused (461), it records over TCP.
        extra.append("--tcp-only")
    cam = Democam(os.path.join(a.build, "democam"), a.clips, threads, transport, out, extra)
    log(f"[{transport} N={n}] {prog}: recording {a.warmup + a.seconds} s")
    drops0 = udp_drops()
    procs = LAUNCH[prog](a, cam, n, out)
    pids = [p.pid for p in procs]
    started = time.monotonic()
    time.sleep(a.warmup)

    def sample():
        return time.monotonic(), [cpu_reading(p) for p in pids], cpu_ticks(cam.proc.pid)

    t0, c0, d0 = sample()
    time.sleep(a.seconds)
    t1, c1, d1 = sample()
    pss = [pss_kb(p) for p in pids]
    alive = sum(1 for p in procs if p.poll() is None)
    window = t1 - t0
    spent = [x for x in (cpu_seconds(b, e) for b, e in zip(c0, c1)) if x is not None]
    cpu_s = sum(x[0] for x in spent)

    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
    deadline = time.monotonic() + 30 + n * 0.05
    for p in procs:
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    ran = time.monotonic() - started
    cam.stop()
    drops1 = udp_drops()

    r = {
        "program": prog, "transport": transport, "n": n, "window_s": round(window, 1), "ran_s": round(ran, 1),
        "cpu_ms_per_s": cpu_s * 1000 / window / n,
        "cpu_exact": f"{sum(1 for x in spent if x[1])}/{len(spent)}",
        "cpu_ms_per_s_by_thread": {k: round(v * 1000 / window / n, 4) for k, v in sorted(merge_kinds(
            cpu_by_thread(b, e) for b, e in zip(c0, c1)).items())},
        "pss_mb_per_camera": sum(x for x in pss if x) / 1024 / n,
        "processes": len(procs), "died": len(procs) - alive,
        "lost": packets_lost(prog, out),
        "democam_cores": (d1 - d0) / CLK_TCK / window if d0 is not None and d1 is not None else None,
        "democam_threads": threads,
        "fell_back_to_tcp": None,
        "udp_drops": drops1 - drops0 if drops0 is not None and drops1 is not None else None,
    }
    if prog == "kestrelvault-writer":
        log_text = read(os.path.join(out, "recorder.err"))
        r["fell_back_to_tcp"] = log_text.count("switching to TCP")
    if prog != "floor":
        r["check"] = check_segments(prog, out, n, a.check)
    else:
        r["check"] = None
    if not a.keep:
        shutil.rmtree(out, ignore_errors=True)
    return r


# --- the table ---------------------------------------------------------------


def fmt(v, digits=2):
    if v is None:
        return "n/a"
    if isinstance(v, float):
        return f"{v:.{digits}f}"
    return str(v)


def ratio(a, b):
    return a / b if a is not None and b else None


def table(results):
    head = ("| transport | N | program | CPU ms/s per stream | x ffmpeg | x floor | PSS MB per camera | x ffmpeg "
            "| packets lost | kernel UDP drops | segments decoded | recorded s per camera | democam cores |")
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    for r in results:
        same = [x for x in results if x["transport"] == r["transport"] and x["n"] == r["n"]]
        ff = next((x for x in same if x["program"] == "ffmpeg"), None)
        fl = next((x for x in same if x["program"] == "floor"), None)
        c = r["check"]
        if c is None:
            seg = "n/a"
        else:
            seg = f"{c['segments'] - c['bad']}/{c['segments']} of {c['cameras']} cameras"
            if c["cameras_without_segment"]:
                seg += f", {c['cameras_without_segment']} cameras without any"
        died = f" ({r['died']} of {r['processes']} died)" if r["died"] else ""
        if r["transport"] == "udp" and r.get("fell_back_to_tcp"):
            died += f" ({r['fell_back_to_tcp']} cameras fell back to TCP)"
        lines.append("| " + " | ".join([
            r["transport"], str(r["n"]), r["program"] + died,
            fmt(r["cpu_ms_per_s"]),
            fmt(ratio(r["cpu_ms_per_s"], ff and ff["cpu_ms_per_s"])),
            fmt(ratio(r["cpu_ms_per_s"], fl and fl["cpu_ms_per_s"])),
            fmt(r["pss_mb_per_camera"]),
            fmt(ratio(r["pss_mb_per_camera"], ff and ff["pss_mb_per_camera"])),
            fmt(r["lost"]), fmt(r.get("udp_drops")), seg, fmt(c and c["recorded_s"], 1), fmt(r["democam_cores"]),
        ]) + " |")
    return "\n".join(lines)


def goals(results):
    """The recorder's goals, as far as this run shows them: CPU per stream at
    most 1.4x the floor's at every N; at most 0.25x ffmpeg's from N = 10 on
    and 0.5x at N = 1; PSS under 0.5 MB per camera at N = 100; nothing lost
    and every checked segment whole."""
    out = []
    rec = [r for r in results if r["program"] == "kestrelvault-writer"]
    for r in rec:
        same = {x["program"]: x for x in results if x["transport"] == r["transport"] and x["n"] == r["n"]}
        ff, fl = same.get("ffmpeg"), same.get("floor")
        tag = f"{r['transport']} N={r['n']}"
        v = ratio(r["cpu_ms_per_s"], fl["cpu_ms_per_s"]) if fl else None
        if v is not None:
            out.append(f"{tag}: CPU {v:.2f} x floor (goal <= 1.4): {'met' if v <= 1.4 else 'MISSED'}")
        v = ratio(r["cpu_ms_per_s"], ff["cpu_ms_per_s"]) if ff else None
        if v is not None:
            limit = 0.25 if r["n"] >= 10 else 0.5
            out.append(f"{tag}: CPU {v:.3f} x ffmpeg (goal <= {limit}): {'met' if v <= limit else 'MISSED'}")
        pss = r["pss_mb_per_camera"]
        if r["n"] >= 100:  # below, the process's own fixed memory dominates
            out.append(f"{tag}: PSS {pss:.2f} MB per camera (goal < 0.5): {'met' if pss < 0.5 else 'MISSED'}")
        c = r["check"]
        complete = r["lost"] == 0 and c and c["bad"] == 0 and c["cameras_without_segment"] == 0 and not r["died"]
        if r["transport"] == "udp" and r.get("udp_drops"):
            complete = False  # machine-wide: another program's drops count too; see the run's notes
        out.append(f"{tag}: lost {r['lost']}, kernel UDP drops {fmt(r.get('udp_drops'))}, {c['bad']} bad segments: "
                   f"{'complete' if complete else 'INCOMPLETE'}")
    for transport in sorted({r["transport"] for r in rec}):
        by_n = sorted((r for r in rec if r["transport"] == transport), key=lambda r: r["n"])
        if len(by_n) < 2:
            continue
        # Totals grow as fixed + N x marginal when the cost is linear in cameras.
        lo, hi = by_n[-2], by_n[-1]
        cpu = (hi["cpu_ms_per_s"] * hi["n"] - lo["cpu_ms_per_s"] * lo["n"]) / (hi["n"] - lo["n"])
        pss = (hi["pss_mb_per_camera"] * hi["n"] - lo["pss_mb_per_camera"] * lo["n"]) / (hi["n"] - lo["n"])
        out.append(f"{transport}: CPU per stream by N: "
                   + ", ".join(f"{r['n']}: {r['cpu_ms_per_s']:.2f}" for r in by_n)
                   + f"; each camera from N={lo['n']} to N={hi['n']} adds {cpu:.2f} ms/s and {pss:.2f} MB")
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", default="1,10,100", help="camera counts, comma-separated (1,10,100)")
    p.add_argument("--transports", default="tcp", help="tcp, udp or tcp,udp (tcp)")
    p.add_argument("--programs", default=",".join(PROGRAMS), help=f"any of {','.join(PROGRAMS)}")
    p.add_argument("--warmup", type=float, default=8, help="seconds before the measured window (8)")
    p.add_argument("--seconds", type=float, default=40, help="measured window in seconds (40)")
    p.add_argument("--check", type=int, default=10, help="cameras whose segments are decoded (10)")
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (./build)")
    p.add_argument("--clips", help="democam clip directory (made by make_clip.sh under --work when absent)")
    p.add_argument("--work", default="/tmp/kv-compare", help="scratch directory (/tmp/kv-compare)")
    p.add_argument("--democam-threads", type=int, default=0, help="democam threads (one per 150 cameras)")
    p.add_argument("--democam-arg", action="append", default=[], metavar="SWITCH",
                   help="a further democam switch for every run (repeatable)")
    p.add_argument("--recorder", help="the recorder binary (kestrelvault-writer of --build)")
    p.add_argument("--recorder-env", action="append", default=[], metavar="NAME=VALUE",
                   help="environment for the recorder, to compare builds or settings (repeatable)")
    p.add_argument("--floor", help="the floor binary (bench/rtsp_floor of --build)")
    p.add_argument("--keep", action="store_true", help="keep what the programs recorded")
    p.add_argument("--json", help="also write the results to this file")
    a = p.parse_args()

    ns = [int(x) for x in a.n.split(",")]
    progs = a.programs.split(",")
    for prog in progs:
        if prog not in LAUNCH:
            p.error(f"unknown program {prog}")
    os.makedirs(a.work, exist_ok=True)
    a.work = os.path.abspath(a.work)
    for binary in ["kestrelvault-writer", "democam", "bench/rtsp_floor"]:
        if not os.access(os.path.join(a.build, binary), os.X_OK):
            raise SystemExit(f"{binary} is not built in {a.build}")
    if not a.clips:
        a.clips = os.path.join(a.work, "clip720")
        if not os.path.exists(os.path.join(a.clips, "clip.index")):
            log("making the 1280x720 clip")
            subprocess.run([os.path.join(REPO, "bench", "compare", "make_clip.sh"), a.clips], check=True)

    info = machine()
    log(f"{info['nproc']} cores, {info['cpu']}, {info['date']}")
    results = []
    for transport in a.transports.split(","):
        for n in ns:
            for prog in progs:
                results.append(run_one(a, prog, transport, n))
                if a.json:
                    with open(a.json, "w") as f:
                        json.dump({"machine": info, "results": results}, f, indent=1)
            log(table([r for r in results if r["n"] == n and r["transport"] == transport]))
    print(f"Machine: {info['nproc']} cores, {info['cpu']}, Linux {info['kernel']}, {info['date']}; "
          f"window {a.seconds:g} s after {a.warmup:g} s")
    print(table(results))
    print()
    for line in goals(results):
        print(line)
    for r in results:
        c = r["check"]
        if c and c["first_error"]:
            print(f"{r['program']} {r['transport']} N={r['n']}: {c['first_error']}")


if __name__ == "__main__":
    main()
