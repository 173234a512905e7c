#!/usr/bin/python3
"""Where the recorder's CPU goes, per packet: records N democam streams with
kestrelvault-writer, samples it with perf (cpu-clock, DWARF call chains) and
charges every sample to the stage of the innermost frame that names one:

  receive      recv(2) on the camera connection, recvmmsg(2) on the UDP ports
  interleave   the RTSP stream parser and the client's reader loop
  reorder      RTP parsing, SSRC check, reorder window and loss count
  timestamp    the packet timestamp query
  depacketize  the H.264 RTP depacketizer
  handler      the packet handler's own glue
  mux          the segment muxer: filtering, DTS estimation, TS packets
  write        write(2) of the 4096-byte buffer into the segment
  rotation     closing and opening segments
  playlist     listing the segment directory, writing the playlists
  audio        G.711 depacketizing and the AAC conversion
  dispatch     Asio's scheduler, strands, epoll, timers and the
               wake-ups of the thread pool (futex)
  other        anything else (logging, diagnostics, the C library)

Packets per second come from a run of rtsp_floor on the same streams.
Needs linux-perf; the software event cpu-clock works also where hardware
counters do not.

  bench/compare/stages.py --n=100 [--seconds=10] [--build=build]
"""

import argparse
import collections
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

# Innermost match wins: the frames are looked at from the leaf outwards.
STAGES = [
    ("write", r"SegmentFile::WriteOut|BufferedWriter::WriteOutBuffer"),
    ("rotation", r"MpegtsMuxer::(Initialize|Close)|procRTSP::.*Rotat|SetNumNTime"),
    ("playlist", r"^gens::|^hls::"),
    ("audio", r"ProcG711|ConvertG711ToAAC|^g711::|voAACEnc"),
    ("mux", r"^converter::MpegtsMuxer|^mpegts::|DTSExtractor"),
    ("depacketize", r"^h264::RTPDecoder"),
    ("timestamp", r"PacketPTS|^rtp::TimeBase"),
    ("handler", r"^media::"),
    ("reorder", r"^rtp::|HandleRTP|HandleRTCP|OnFrame"),
    ("receive", r"__libc_recv|^recv|__recvmmsg|DatagramBatch::Receive"),
    ("interleave", r"^rtsp::StreamParser|ReadLoop"),
    ("dispatch", r"epoll_wait|futex|pthread_cond|__lll_lock|^asio::detail::(scheduler|epoll_reactor|strand|timer)"),
]
COMPILED = [(name, re.compile(rx)) for name, rx in STAGES]
ORDER = [name for name, _ in STAGES] + ["other"]


def stage_of(frames):
    for f in frames:
        for name, rx in COMPILED:
            if rx.search(f):
                return name
    return "other"


def samples(perf_data):
    """The call chain of every sample, leaf first, as symbol names."""
    p = subprocess.run(["perf", "script", "-i", perf_data, "-F", "ip,sym"], capture_output=True, text=True)
    for block in p.stdout.split("\n\n"):
        frames = []
        for line in block.strip().splitlines():
            parts = line.strip().split(" ", 1)
            if len(parts) == 2:
                frames.append(parts[1])
        if frames:
            yield frames


def packets_per_stream(a, work, seconds=10):
    """Packets per second of one stream, counted by rtsp_floor."""
    out = os.path.join(work, "floor")
    os.makedirs(out, exist_ok=True)
    cam = compare.Democam(os.path.join(a.build, "democam"), a.clips, 1, "tcp", work)
    err = os.path.join(work, "floor.err")
    with open(err, "w") as e:
        p = subprocess.Popen([os.path.join(a.build, "bench", "rtsp_floor"),
                              f"--url=rtsp://127.0.0.1:{cam.port}/stream", "--n=1", f"--out={out}"], stderr=e)
        start = time.monotonic()
        time.sleep(seconds)
        p.send_signal(signal.SIGINT)
        p.wait()
        took = time.monotonic() - start
    cam.stop()
    m = re.search(r"packets (\d+)", open(err).read())
    return int(m.group(1)) / took if m else None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=100)
    p.add_argument("--transport", choices=["tcp", "udp"], default="tcp")
    p.add_argument("--warmup", type=float, default=10)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--build", default=os.path.join(compare.REPO, "build"))
    p.add_argument("--clips", help="democam clip directory (made by make_clip.sh under --work when absent)")
    p.add_argument("--work", default="/tmp/kv-stages")
    p.add_argument("--recorder", help="the recorder binary (kestrelvault-writer of --build)")
    p.add_argument("--recorder-env", action="append", default=[], metavar="NAME=VALUE")
    p.add_argument("--democam-arg", action="append", default=[], metavar="SWITCH",
                   help="a further democam switch (repeatable), e.g. --burst-on-play")
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if not a.clips:
        a.clips = os.path.join(a.work, "clip720")
        if not os.path.exists(os.path.join(a.clips, "clip.index")):
            subprocess.run([os.path.join(compare.REPO, "bench", "compare", "make_clip.sh"), a.clips], check=True)

    pps = packets_per_stream(a, a.work)
    run = tempfile.mkdtemp(prefix="run-", dir=a.work)
    # The recorder tries UDP first; refused (461), it records over TCP.
    extra = (["--tcp-only"] if a.transport == "tcp" else []) + a.democam_arg
    cam = compare.Democam(os.path.join(a.build, "democam"), a.clips, max(1, a.n // 150), a.transport, run, extra)
    rec = compare.launch_recorder(a, cam, a.n, run)[0]
    time.sleep(a.warmup)
    perf_data = os.path.join(run, "perf.data")
    c0, t0 = compare.cpu_ticks(rec.pid), time.monotonic()
    subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "--call-graph", "dwarf,16384",
                    "-p", str(rec.pid), "-o", perf_data, "--", "sleep", str(a.seconds)], check=True)
    c1, t1 = compare.cpu_ticks(rec.pid), time.monotonic()
    rec.send_signal(signal.SIGINT)
    rec.wait()
    cam.stop()

    ms_per_s = (c1 - c0) * 1000 / compare.CLK_TCK / (t1 - t0) / a.n
    count = collections.Counter(stage_of(f) for f in samples(perf_data))
    total = sum(count.values())
    us_per_packet = ms_per_s * 1000 / pps
    print(f"{a.transport} N={a.n}: {ms_per_s:.2f} ms CPU per second of stream, {pps:.0f} packets/s per stream, "
          f"{us_per_packet:.2f} us per packet ({total} samples)")
    print("| stage | share | us per packet |")
    print("|---|---|---|")
    for name in ORDER:
        share = count[name] / total if total else 0
        print(f"| {name} | {100 * share:.1f} % | {share * us_per_packet:.2f} |")
    print(f"(perf data kept in {perf_data})")


if __name__ == "__main__":
    main()
