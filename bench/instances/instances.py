#!/usr/bin/python3
"""One camera list recorded in three layouts of the template unit
(packaging/kestrelvault-writer@.service): a recorder per camera, a recorder
per ten cameras, and one recorder for all of them. kestrelvault-instances
lays the list out; each instance is started as the unit starts it (its
ExecStart, Environment and EnvironmentFile, read from the unit), under a
small supervisor that stands in for Restart=always.

  bench/instances/instances.py                  # both parts, N = 100
  bench/instances/instances.py --parts=memory   # PSS and CPU only

Two parts:

- memory: PSS and CPU per camera of each layout, one layout after the
  other, N streams of 1280x720 (the clip of bench/compare/make_clip.sh)
  over TCP, a window of --seconds after --warmup;
- restart: the cost of a camera that is down for --down seconds. The three
  layouts record side by side (each with its own democam, N - 1 healthy
  cameras and one more that goes away) with the real clock, as in
  production: a recorder that starts records from the next whole minute.
  After the first minute of recording every layout's extra camera goes
  away, comes back --down seconds later, and the run ends half a minute
  into the minute after every recorder records again. Frames lost by the
  healthy cameras = 25 per second from the first whole minute to the end,
  less the video frames of their segments (ffprobe -count_packets).
  Restarts come 5 s after an end, as RestartSec=5s.

Everything runs on 127.0.0.1; nothing is sent anywhere else.
"""

import argparse
import concurrent.futures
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

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench", "compare"))
import compare  # noqa: E402  (the /proc readings, democam and the clip)

FPS = 25
RESTART_SEC = 5
log = compare.log


# --- a layout: the list laid out, instances started as the unit does -------


def unit_lines():
    with open(os.path.join(REPO, "packaging", "kestrelvault-writer@.service.in")) as f:
        return f.read().splitlines()


def instance_start(build, root, number):
    """argv, environment and working directory of instance number."""
    def put_in(text):
        return (text.replace("@KV_BINDIR@", build).replace("/var/lib/kestrelvault", root)
                .replace("%i", str(number)))

    def assignment(env, line):
        if line and not line.startswith("#") and "=" in line:
            k, _, v = line.partition("=")
            env[k] = v

    argv, env, cwd = None, {}, None
    for raw in unit_lines():
        line = put_in(raw)
        if line.startswith("ExecStart="):
            argv = line[len("ExecStart="):].split()
        elif line.startswith("Environment="):
            assignment(env, line[len("Environment="):])
        elif line.startswith("EnvironmentFile="):
            with open(line[len("EnvironmentFile="):]) as f:
                for l in f.read().splitlines():
                    assignment(env, l)
        elif line.startswith("WorkingDirectory="):
            cwd = line[len("WorkingDirectory="):]
    return argv, env, cwd


class Instance:
    """One instance under Restart=always: started again RESTART_SEC after
    each end while supervise() is polled."""

    def __init__(self, build, root, number, extra_env):
        self.argv, env, self.cwd = instance_start(build, root, number)
        self.env = dict(os.environ)
        self.env.update(env)
        self.env.update(extra_env)
        self.err = open(os.path.join(root, f"instance{number}.err"), "a")
        self.ends = []  # exit statuses
        self.ended_at = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(self.argv, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.ended_at = None

    def supervise(self):
        if self.ended_at is None:
            status = self.proc.poll()
            if status is not None:
                self.ends.append(status)
                self.ended_at = time.monotonic()
        elif time.monotonic() - self.ended_at >= RESTART_SEC:
            self.start()

    def stop(self):
        if self.ended_at is None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)

    def wait(self, deadline):
        try:
            self.proc.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def lay_out(a, root, cameras, size, first_port):
    """Writes the one list, runs kestrelvault-instances; the instance
    numbers it (re)started."""
    conf = os.path.join(root, "kestrelvault", "writer", "internal", "config")
    os.makedirs(conf)
    with open(os.path.join(conf, "source.yaml"), "w") as f:
        for name, url in cameras:
            f.write(f"{name}: {url}\n")
    fake = os.path.join(root, "systemctl")
    calls = os.path.join(root, "systemctl.calls")
    with open(fake, "w") as f:
        f.write(f"#!/bin/sh\necho \"$*\" >> {calls}\n")
    os.chmod(fake, 0o755)
    out = subprocess.run([os.path.join(a.build, "kestrelvault-instances"), "-root", root, "-group-size", str(size),
                          "-first-port", str(first_port), "-systemctl", fake, "-user="],
                         capture_output=True, text=True, check=True).stdout
    with open(os.path.join(root, "layout.txt"), "w") as f:
        f.write(out)
    with open(calls) as f:
        restart = [l for l in f.read().splitlines() if l.startswith("restart ")][0]
    return [int(u.split("@")[1].split(".")[0]) for u in restart.split()[1:]]


def layout_name(n, size):
    groups = math.ceil(n / size)
    return "one process" if groups == 1 else f"{groups} instances of {size}"


# --- part 1: memory and CPU --------------------------------------------------


def memory_run(a, n, size):
    work = os.path.join(a.work, f"memory-{size}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    threads = max(1, min(compare.NPROC // 2, math.ceil(n / 150)))
    cam = compare.Democam(os.path.join(a.build, "democam"), a.clips, threads, "tcp", work, ["--tcp-only"])
    root = os.path.join(work, "root")
    numbers = lay_out(a, root, [(f"cam{i}", cam.url(i)) for i in range(1, n + 1)], size, a.first_port)
    now = int(time.time())
    clock = {"KESTRELVAULT_TEST_WALL_CLOCK": str(now - now % 60 + 58)}
    log(f"[memory] {layout_name(n, size)}: {len(numbers)} processes, {a.warmup + a.seconds:g} s")
    instances = [Instance(a.build, root, k, clock) for k in numbers]
    pids = [i.proc.pid for i in instances]
    time.sleep(a.warmup)
    t0, c0, d0 = time.monotonic(), [compare.cpu_ticks(p) for p in pids], compare.cpu_ticks(cam.proc.pid)
    time.sleep(a.seconds)
    t1, c1, d1 = time.monotonic(), [compare.cpu_ticks(p) for p in pids], compare.cpu_ticks(cam.proc.pid)
    pss = [compare.pss_kb(p) for p in pids]
    alive = sum(1 for i in instances if i.proc.poll() is None)
    for i in instances:
        i.stop()
    deadline = time.monotonic() + 30
    for i in instances:
        i.wait(deadline)
    cam.stop()
    window = t1 - t0
    ticks = sum(y - x for x, y in zip(c0, c1) if x is not None and y is not None)
    text = "".join(compare.read(p) for p in glob.glob(os.path.join(root, "instance*.err")))
    lost = sum(int(m) for m in re.findall(r"(\d+) RTP packets? lost", text))
    without = sum(1 for k in range(1, n + 1) if not glob.glob(os.path.join(root, "data", f"stream{k}", "*", "*.ts")))
    r = {
        "layout": layout_name(n, size), "n": n, "size": size, "processes": len(instances),
        "died": len(instances) - alive, "window_s": round(window, 1),
        "cpu_ms_per_s": ticks * 1000 / compare.CLK_TCK / window / n,
        "pss_mb_per_camera": sum(x for x in pss if x) / 1024 / n,
        "pss_mb_per_process": sum(x for x in pss if x) / 1024 / len(instances),
        "lost": lost, "cameras_without_segment": without,
        "democam_cores": (d1 - d0) / compare.CLK_TCK / window,
    }
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    return r


# --- part 2: the cost of a camera that is down -------------------------------


def frames(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                        "stream=nb_read_packets", "-of", "csv=p=0", path], capture_output=True, text=True)
    try:
        return int(p.stdout.strip().splitlines()[0])
    except (ValueError, IndexError):
        return 0


class CostLayout:
    def __init__(self, a, n, size, index):
        self.size = size
        self.work = os.path.join(a.work, f"restart-{size}")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(os.path.join(self.work, "dead"))
        threads = max(1, min(compare.NPROC // 2, math.ceil(n / 150)))
        democam = os.path.join(a.build, "democam")
        self.cam = compare.Democam(democam, a.cost_clips, threads, "tcp", self.work, ["--tcp-only"])
        self.dead_args = (democam, a.cost_clips, 1, "tcp", os.path.join(self.work, "dead"),
                          ["--tcp-only", "--path=/dead"])
        self.dead = compare.Democam(*self.dead_args)
        self.dead_port = self.dead.port
        self.root = os.path.join(self.work, "root")
        # "dead" sorts before "stream...": the extra camera is in group 1.
        cameras = [("dead", f"rtsp://127.0.0.1:{self.dead_port}/dead")]
        cameras += [(f"cam{i}", self.cam.url(i)) for i in range(1, n)]
        self.n = n
        self.numbers = lay_out(a, self.root, cameras, size, a.first_port + 1000 * index)
        self.instances = {k: Instance(a.build, self.root, k, {}) for k in self.numbers}
        with open(os.path.join(self.root, "instances", "assignment")) as f:
            self.group = {l.split(" ", 1)[1]: int(l.split(" ", 1)[0])
                          for l in f.read().splitlines() if l and not l.startswith("#")}

    def kill_dead(self):
        self.dead.proc.kill()
        self.dead.proc.wait()
        self.dead.err.close()

    def revive(self):
        democam, clips, threads, transport, work, extra = self.dead_args
        self.dead = compare.Democam(democam, clips, threads, transport, work, extra + [f"--port={self.dead_port}"])

    def result(self, start, end):
        healthy = [f"stream{i}" for i in range(1, self.n)]
        jobs = [(cam, f) for cam in healthy for f in glob.glob(os.path.join(self.root, "data", cam, "*", "*.ts"))]
        recorded = {cam: 0 for cam in healthy}
        with concurrent.futures.ThreadPoolExecutor(max_workers=compare.NPROC) as pool:
            for (cam, _), count in zip(jobs, pool.map(lambda j: frames(j[1]), jobs)):
                recorded[cam] += count
        expected = (end - start) * FPS
        lost = {cam: expected - recorded[cam] for cam in healthy}
        shared = [c for c in healthy if self.group[c] == self.group["dead"]]
        others = [c for c in healthy if self.group[c] != self.group["dead"]]
        return {
            "layout": layout_name(self.n, self.size), "size": self.size, "processes": len(self.instances),
            "recorded_from": start, "to": round(end, 1), "expected_per_camera": round(expected),
            "healthy_sharing_its_process": len(shared),
            "lost_per_camera_sharing": sum(lost[c] for c in shared) / len(shared) if shared else None,
            "lost_per_camera_others": sum(lost[c] for c in others) / len(others) if others else None,
            "lost_total": sum(lost.values()),
            "restarts_of_its_process": len(self.instances[self.group["dead"]].ends),
            "restarts_of_others": sum(len(i.ends) for k, i in self.instances.items() if k != self.group["dead"]),
        }


def restart_run(a, n, sizes):
    # Started well inside a minute, so that every recorder has the same
    # first whole minute.
    while not 5 <= time.time() % 60 <= 40:
        time.sleep(0.5)
    layouts = [CostLayout(a, n, size, k + 1) for k, size in enumerate(sizes)]
    first = math.ceil(time.time() / 60) * 60
    log(f"[restart] {', '.join(layout_name(n, s) for s in sizes)}: recording from "
        f"{time.strftime('%H:%M:%S', time.localtime(first))}, the camera down for {a.down:g} s")

    def supervise_until(t):
        while time.time() < t:
            for layout in layouts:
                for i in layout.instances.values():
                    i.supervise()
            time.sleep(0.2)

    supervise_until(first + 30)
    for layout in layouts:
        layout.kill_dead()
    revived_at = time.time() + a.down
    supervise_until(revived_at)
    for layout in layouts:
        layout.revive()
    # The last restarts come within RestartSec; they record from the next
    # whole minute.
    end = math.ceil((time.time() + RESTART_SEC + 2) / 60) * 60 + 30
    supervise_until(end)
    stopped = time.time()
    for layout in layouts:
        for i in layout.instances.values():
            i.stop()
    deadline = time.monotonic() + 30
    results = []
    for layout in layouts:
        for i in layout.instances.values():
            i.wait(deadline)
        layout.cam.stop()
        layout.dead.stop()
    for layout in layouts:
        results.append(layout.result(first, stopped))
        if not a.keep:
            shutil.rmtree(layout.work, ignore_errors=True)
    return results


# --- tables ---------------------------------------------------------------------


def memory_table(results):
    lines = ["| layout | processes | CPU ms/s per camera | PSS MB per camera | PSS MB per process | packets lost "
             "| cameras without a segment | democam cores |",
             "|---|---|---|---|---|---|---|---|"]
    for r in results:
        died = f" ({r['died']} died)" if r["died"] else ""
        lines.append(f"| {r['layout']} | {r['processes']}{died} | {r['cpu_ms_per_s']:.2f} | "
                     f"{r['pss_mb_per_camera']:.2f} | {r['pss_mb_per_process']:.2f} | {r['lost']} | "
                     f"{r['cameras_without_segment']} | {r['democam_cores']:.2f} |")
    return "\n".join(lines)


def restart_table(results):
    def f(v):
        return "n/a" if v is None else f"{v:.0f}"

    lines = ["| layout | healthy cameras in its process | frames lost per such camera | frames lost per other "
             "healthy camera | frames lost, all healthy cameras | restarts of its process | restarts of others |",
             "|---|---|---|---|---|---|---|"]
    for r in results:
        lines.append(f"| {r['layout']} | {r['healthy_sharing_its_process']} | {f(r['lost_per_camera_sharing'])} | "
                     f"{f(r['lost_per_camera_others'])} | {r['lost_total']:.0f} | {r['restarts_of_its_process']} | "
                     f"{r['restarts_of_others']} |")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=100, help="cameras (100)")
    p.add_argument("--sizes", default="1,10,100", help="group sizes, comma-separated (1,10,100)")
    p.add_argument("--parts", default="memory,restart", help="memory, restart or both")
    p.add_argument("--warmup", type=float, default=8, help="memory: seconds before the window (8)")
    p.add_argument("--seconds", type=float, default=40, help="memory: the window in seconds (40)")
    p.add_argument("--down", type=float, default=300, help="restart: seconds the camera is down (300)")
    p.add_argument("--first-port", type=int, default=16061, help="diagnostics port of instance 1 (16061)")
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (./build)")
    p.add_argument("--clips", help="memory: democam clips (the 1280x720 clip of make_clip.sh under --work)")
    p.add_argument("--cost-clips", default=os.path.join(REPO, "tools", "democam", "clips"),
                   help="restart: democam clips (the bundled 640x360 clip)")
    p.add_argument("--work", default="/tmp/kv-instances", help="scratch directory (/tmp/kv-instances)")
    p.add_argument("--keep", action="store_true", help="keep what was recorded")
    p.add_argument("--json", help="also write the results to this file")
    a = p.parse_args()
    a.work = os.path.abspath(a.work)
    os.makedirs(a.work, exist_ok=True)
    for binary in ["kestrelvault-writer", "kestrelvault-instances", "democam"]:
        if not os.access(os.path.join(a.build, binary), os.X_OK):
            raise SystemExit(f"{binary} is not built in {a.build}")
    sizes = [int(s) for s in a.sizes.split(",")]
    parts = a.parts.split(",")
    if "memory" in parts and not a.clips:
        a.clips = os.path.join(a.work, "clip720")
        if not os.path.exists(os.path.join(a.clips, "clip.index")):
            log("making the 1280x720 clip")
            subprocess.run([os.path.join(REPO, "bench", "compare", "make_clip.sh"), a.clips], check=True)

    info = compare.machine()
    log(f"{info['nproc']} cores, {info['cpu']}, {info['date']}")
    out = {"machine": info}
    if "memory" in parts:
        out["memory"] = [memory_run(a, a.n, s) for s in sizes]
        log(memory_table(out["memory"]))
    if "restart" in parts:
        out["restart"] = restart_run(a, a.n, sizes)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(out, f, indent=1)
    print(f"Machine: {info['nproc']} cores, {info['cpu']}, Linux {info['kernel']}, {info['date']}")
    if "memory" in out:
        print(f"\nN = {a.n} over TCP, 1280x720; window {a.seconds:g} s after {a.warmup:g} s\n")
        print(memory_table(out["memory"]))
    if "restart" in out:
        r0 = out["restart"][0]
        print(f"\nN = {a.n} ({a.n - 1} healthy) over TCP, 640x360; one camera down for {a.down:g} s; "
              f"{r0['expected_per_camera']} frames per camera from the first whole minute to the end\n")
        print(restart_table(out["restart"]))


if __name__ == "__main__":
    main()
