#!/usr/bin/python3
"""Real HLS players against a real recording.

The recorder records democam for about three minutes. Halfway through its
second minute three players start watching it live, over HTTP from a local
server: ffmpeg's HLS demuxer (at the stream's own pace, -re), GStreamer's
hlsdemux (into a clock-synchronised sink) and hls.js in headless Chromium.
Each must get every frame of every segment from the one it starts with to
the last, once and in order, must not stall for more than a second once it
plays, must print no error and no corrupt-packet line, and must end by
itself once the recorder has stopped (SIGTERM) and its last pass has ended
the playlist. The finished recording then plays from its first segment to
its end with ffmpeg (all frames, no warning) and with VLC (as an ordinary
user), and a second run in the same directory is listed after the first
with one discontinuity between them.

  players_test.py --build-dir=DIR --source-dir=DIR
"""

import argparse
import glob
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

RUN_SECONDS = 170  # the first run: two full minutes and 50 s
JOIN_SECONDS = 90  # the live players start in the middle of the second minute
MAX_STALL = 1.0
FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAILED: " + what, flush=True)
    return ok


class Lines:
    """A process whose standard output is read line by line, each line
    with the moment it arrived."""

    def __init__(self, name, argv, env=None, stderr_path=None, user=None):
        self.name = name
        self.lines = []
        self.stderr_path = stderr_path
        err = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, env=env,
                                     start_new_session=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def wait(self, timeout):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        self.thread.join(5)
        return status

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def stderr(self):
        if not self.stderr_path:
            return ""
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return check(False, "timed out waiting for " + what)


def next_minute():
    return (math.floor(time.time() / 60) + 1) * 60


def start_recorder(build, base, boundary, log):
    # The recorder's wall clock starts 2 s before a minute boundary, so its
    # start alignment is short.
    env = dict(os.environ, KESTRELVAULT_TEST_WALL_CLOCK="%.6f" % (boundary - 2))
    return Lines("recorder", [os.path.join(build, "kestrelvault-writer"), "-dir", base], env=env, stderr_path=log)


def recorder_started(rec):
    return "Start recording" in rec.stderr()


def playlist_entries(path):
    with open(path) as f:
        return [l for l in f.read().splitlines() if l and not l.startswith("#")]


def framecrc(lines):
    """(size, crc) of every packet of stream 0 in ffmpeg's framecrc lines."""
    out = []
    for line in lines:
        fields = [f.strip() for f in line.split(",")]
        if len(fields) >= 6 and fields[0] == "0":
            out.append((int(fields[4]), fields[5]))
    return out


# What ffmpeg's probe says of a segment that begins inside a group of
# pictures: only the first segment of a run begins with an IDR picture (the
# later ones follow on at the exact access unit), so the pictures before the
# next IDR picture cannot be decoded from that segment alone.
MID_GOP_START = re.compile(r"^(\[h264 @ 0x[0-9a-f]+\] (non-existing PPS \d+ referenced|decode_slice_header error|"
                           r"no frame!)|\s+Last message repeated \d+ times)$")


def segment_packets(path):
    # -copyinkf: the pictures before the segment's first IDR picture are
    # packets of it too (ffmpeg leaves them out of a copy by default).
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy", "-copyinkf", "-f",
                        "framecrc", "-"], capture_output=True, text=True, timeout=120)
    errors = r.stderr.splitlines()
    if not path.endswith("_videoFragment_0.ts"):
        errors = [l for l in errors if not MID_GOP_START.match(l)]
    check(r.returncode == 0 and not errors, "ffmpeg reads %s alone: %s" % (path, "\n".join(errors)))
    return framecrc(r.stdout.splitlines())


def max_gap(times):
    return max((b - a for a, b in zip(times, times[1:])), default=0.0)


def match_from_a_segment(name, got, expected_by_segment):
    """got must be the packets of the segments from one of them to the last,
    whole, once and in order. Returns the first segment's index."""
    for k in range(len(expected_by_segment)):
        want = [p for seg in expected_by_segment[k:] for p in seg]
        if got[:1] == want[:1] and want:
            ok = got == want
            if not ok:
                first_diff = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
                check(False, "%s: %d packets from segment %d, %d expected; first difference at %d" %
                      (name, len(got), k, len(want), first_diff))
            return k
    check(False, "%s: its first packet %s starts no segment" % (name, got[:1]))
    return None


def check_ffmpeg_live(p, expected, play_seconds):
    got = framecrc(l for _, l in p.lines)
    times = [t for t, l in p.lines if l.startswith("0,")]
    k = match_from_a_segment("ffmpeg", got, expected)
    check(max_gap(times) <= MAX_STALL, "ffmpeg stalled for %.2f s" % max_gap(times))
    check(p.stderr().strip() == "", "ffmpeg printed: " + p.stderr()[-2000:])
    print("ffmpeg: %d packets from segment %s, longest gap %.2f s" % (len(got), k, max_gap(times)), flush=True)


GST_BUFFER = re.compile(r"chain   \*+ \(fakesink0:sink\) \((\d+) bytes")


def check_gstreamer(p, expected):
    sizes = []
    times = []
    for t, line in p.lines:
        m = GST_BUFFER.search(line)
        if m:
            sizes.append(int(m.group(1)))
            times.append(t)
    expected_sizes = [[size for size, _ in seg] for seg in expected]
    k = match_from_a_segment("GStreamer", sizes, expected_sizes)
    check(max_gap(times) <= MAX_STALL, "GStreamer stalled for %.2f s" % max_gap(times))
    noise = [l for l in p.stderr().splitlines() + [l for _, l in p.lines]
             if re.search(r"ERROR|WARN|error|discont|corrupt", l) and not GST_BUFFER.search(l)]
    check(not noise, "GStreamer printed: " + "\n".join(noise[:20]))
    # The first buffer starts the stream; any later one marked discont
    # follows a gap the demuxer saw.
    disconts = [l for _, l in p.lines if GST_BUFFER.search(l) and " discont " in l]
    check(len(disconts) <= 1, "GStreamer marked %d buffers discont: %s" % (len(disconts), disconts[:3]))
    print("GStreamer: %d buffers from segment %s, longest gap %.2f s" % (len(sizes), k, max_gap(times)), flush=True)


def check_hlsjs(p, expected):
    events = []
    for t, line in p.lines:
        stamp, _, text = line.partition(" ")
        try:
            events.append((t, json.loads(text)))
        except ValueError:
            check(False, "hls.js watcher printed: " + line)
    errors = [e for _, e in events if e["ev"] in ("error", "page error", "console error")]
    check(not errors, "hls.js reported: %s" % errors[:10])
    # A fragment may come in several appends (its init segment first); a
    # fragment must not come back once the next one began.
    sns = []
    samples = {}
    for _, e in events:
        if e["ev"] != "append":
            continue
        if not sns or sns[-1] != e["sn"]:
            sns.append(e["sn"])
        samples[e["sn"]] = samples.get(e["sn"], 0) + e["samples"]
    check(sns and sns == list(range(sns[0], sns[0] + len(sns))),
          "hls.js appended fragments %s, not each once in order" % sns)
    check(sns and sns[-1] == len(expected) - 1, "hls.js did not reach the last segment: %s" % sns)
    for sn, n in samples.items():
        if 0 <= sn < len(expected):
            check(n == len(expected[sn]), "hls.js got %d frames of segment %d, which holds %d" % (n, sn, len(expected[sn])))
    ended = [e for _, e in events if e["ev"] == "ended"]
    check(len(ended) == 1, "hls.js did not end the video")
    # Stalls: the position stands still while playing, between the first
    # move and the end.
    times = [(t, e) for t, e in events if e["ev"] == "time"]
    started = None
    last_move = None
    last_pos = None
    worst = 0.0
    for t, e in times:
        if e["ended"]:
            break
        if last_pos is not None and e["t"] != last_pos:
            if started is None:
                started = t
            elif last_move is not None:
                worst = max(worst, t - last_move)
            last_move = t
        last_pos = e["t"]
    check(started is not None, "hls.js never played")
    # The position is sampled every 200 ms.
    check(worst <= MAX_STALL + 0.25, "hls.js stood still for %.2f s" % worst)
    frames = ended[0]["frames"] if ended else 0
    want = sum(len(s) for s in expected[sns[0]:]) if sns else 0
    check(frames >= want - 2, "hls.js decoded %d frames of %d" % (frames, want))
    print("hls.js: fragments %s, %d frames decoded, longest stand-still %.2f s" % (sns, frames, worst), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--source-dir", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    players_dir = os.path.join(os.path.abspath(args.source_dir), ".players")
    node_modules = os.path.join(players_dir, "node_modules")
    if not os.path.isdir(os.path.join(node_modules, "puppeteer-core")):
        print("SKIPPED: scripts/setup-players has not installed the players")
        return 77
    here = os.path.dirname(os.path.abspath(__file__))

    tmp = tempfile.mkdtemp(prefix="kv-players-")
    os.chmod(tmp, 0o755)
    procs = []
    try:
        base = os.path.join(tmp, "rec")
        cam_dir = os.path.join(base, "data", "stream")
        seg_dir = os.path.join(cam_dir, "1280x720")
        media = os.path.join(seg_dir, "Media.m3u8")
        www = os.path.join(tmp, "rec", "www")
        os.makedirs(www)
        shutil.copy(os.path.join(here, "player.html"), www)
        shutil.copy(os.path.join(node_modules, "hls.js", "dist", "hls.min.js"), www)

        cam = Lines("democam", [os.path.join(build, "democam"), "--port=0", "--no-audio"])
        procs.append(cam)
        if not wait_for(lambda: cam.lines, 20, "democam's port"):
            return 1
        port = int(cam.lines[0][1])
        config = os.path.join(base, "kestrelvault", "writer", "internal", "config")
        os.makedirs(config)
        with open(os.path.join(config, "source.yaml"), "w") as f:
            f.write("gate: rtsp://127.0.0.1:%d/stream\n" % port)

        http = Lines("http", ["/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", base,
                              "0"], stderr_path=os.path.join(tmp, "http.log"))
        procs.append(http)
        if not wait_for(lambda: http.lines, 20, "the HTTP server's port"):
            return 1
        http_port = int(re.search(r"port (\d+)", http.lines[0][1]).group(1))
        url = "http://127.0.0.1:%d/data/stream/Master.m3u8" % http_port
        media_url = "http://127.0.0.1:%d/data/stream/1280x720/Media.m3u8" % http_port

        # First run.
        rec = start_recorder(build, base, next_minute(), os.path.join(tmp, "recorder1.log"))
        procs.append(rec)
        if not wait_for(lambda: recorder_started(rec), 30, "the first segment"):
            return 1
        t0 = time.monotonic()
        time.sleep(max(0, t0 + JOIN_SECONDS - time.monotonic()))
        check(len(playlist_entries(media)) == 1, "one whole segment listed at the join: %s" % playlist_entries(media))

        ffmpeg = Lines("ffmpeg", ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-i", url, "-map",
                                  "0:v", "-c", "copy", "-flush_packets", "1", "-f", "framecrc", "-"],
                       stderr_path=os.path.join(tmp, "ffmpeg.log"))
        gst = Lines("gstreamer", ["stdbuf", "-oL", "gst-launch-1.0", "-v", "souphttpsrc", "location=" + url, "!",
                                  "hlsdemux", "!", "tsdemux", "!", "video/x-h264", "!", "fakesink", "sync=true",
                                  "silent=false"],
                    env=dict(os.environ, GST_DEBUG="hlsdemux:2,adaptivedemux:2,tsdemux:2,mpegtsbase:2,mpegtspacketizer:2"),
                    stderr_path=os.path.join(tmp, "gst.log"))
        hlsjs = Lines("hls.js", ["node", os.path.join(here, "watch_hlsjs.js"),
                                 "http://127.0.0.1:%d/www/player.html?src=%s" % (http_port, url), "400"],
                      env=dict(os.environ, NODE_PATH=node_modules), stderr_path=os.path.join(tmp, "hlsjs.log"))
        procs += [ffmpeg, gst, hlsjs]

        time.sleep(max(0, t0 + RUN_SECONDS - time.monotonic()))
        rec.proc.send_signal(signal.SIGTERM)
        check(rec.wait(20) == -signal.SIGTERM, "the recorder ends on SIGTERM: " + rec.stderr()[-2000:])
        with open(media) as f:
            text = f.read()
        print(text, flush=True)
        segments = [os.path.join(seg_dir, e[2:]) for e in playlist_entries(media)]
        check(len(segments) == 3, "three segments listed after the first run")
        check(text.endswith("#EXT-X-ENDLIST\n"), "the playlist ends with EXT-X-ENDLIST")
        check(sorted(glob.glob(os.path.join(seg_dir, "*.ts"))) == sorted(segments), "every segment on disk is listed")
        expected = [segment_packets(s) for s in segments]
        durations = re.findall(r"#EXTINF:([0-9.]+),", text)
        check(durations[:2] == ["60.000", "60.000"], "full minutes are stated as 60.000: %s" % durations)
        last = len(expected[-1]) / 25.0
        check(len(durations) == 3 and abs(float(durations[2]) - last) < 0.1,
              "the last segment is stated at its %.3f s: %s" % (last, durations))

        # The finished recording, meanwhile: VLC, as an ordinary user, from
        # its start to its end.
        vlc_home = os.path.join(tmp, "vlc-home")
        os.makedirs(vlc_home)
        os.chmod(vlc_home, 0o777)
        vlc_argv = ["cvlc", "--intf", "dummy", "--play-and-exit", "--vout", "dummy", "--aout", "dummy",
                    "--no-video-title-show", "--rate", "4", "--verbose", "1", media_url]
        if os.getuid() == 0:
            vlc_argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] + vlc_argv
        vlc_start = time.monotonic()
        vlc = Lines("vlc", vlc_argv, env=dict(os.environ, HOME=vlc_home), stderr_path=os.path.join(tmp, "vlc.log"))
        procs.append(vlc)

        for p in (ffmpeg, gst, hlsjs):
            check(p.wait(200) == 0, "%s ends by itself with status 0" % p.name)
        check_ffmpeg_live(ffmpeg, expected, RUN_SECONDS)
        check_gstreamer(gst, expected)
        check_hlsjs(hlsjs, expected)

        check(vlc.wait(200) == 0, "VLC plays to the end and exits")
        # VLC ends with status 0 also when it gives up early: it must have
        # taken most of the recording's time at four times its pace.
        vlc_seconds = time.monotonic() - vlc_start
        recorded = sum(len(s) for s in expected) / 25.0
        check(vlc_seconds >= 0.8 * recorded / 4, "VLC played %.0f s of video in %.1f s" % (recorded, vlc_seconds))
        vlc_noise = [l for l in vlc.stderr().splitlines()
                     if re.search(r"discontinuity|corrupt|(ts|adaptive|demux|h264|avcodec).* (error|warning)", l, re.I)]
        check(not vlc_noise, "VLC printed: " + "\n".join(vlc_noise[:20]))

        # The finished recording with ffmpeg, as fast as it reads.
        r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-i", url, "-map", "0:v", "-c",
                            "copy", "-f", "framecrc", "-"], capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, "ffmpeg plays the finished recording to its end")
        check(framecrc(r.stdout.splitlines()) == [p for seg in expected for p in seg],
              "ffmpeg gets every frame of the finished recording")
        check(r.stderr.strip() == "", "ffmpeg printed: " + r.stderr[-2000:])

        # Second run in the same directory.
        rec2 = start_recorder(build, base, next_minute(), os.path.join(tmp, "recorder2.log"))
        procs.append(rec2)
        if wait_for(lambda: recorder_started(rec2), 30, "the second run's first segment"):
            new = lambda: [s for s in glob.glob(os.path.join(seg_dir, "*.ts")) if s not in segments]
            wait_for(lambda: new() and os.path.getsize(new()[0]) > 256 * 1024, 20, "video of the second run")
        rec2.proc.send_signal(signal.SIGTERM)
        check(rec2.wait(20) == -signal.SIGTERM, "the second run ends on SIGTERM")
        with open(media) as f:
            text = f.read()
        print(text, flush=True)
        entries = playlist_entries(media)
        check(entries[:3] == ["./" + os.path.basename(s) for s in segments] and len(entries) == 4 and
              entries[3].endswith("_videoFragment_0.ts"), "the second run follows the first: %s" % entries)
        check(text.count("#EXT-X-DISCONTINUITY\n") == 1, "one discontinuity")
        lines = text.splitlines()
        check(lines.index("#EXT-X-DISCONTINUITY") == lines.index(entries[3]) - 2,
              "the discontinuity stands before the second run")
        check(text.endswith("#EXT-X-ENDLIST\n"), "the playlist ends again")
        both = expected + [segment_packets(os.path.join(seg_dir, entries[3][2:]))]
        r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-i", url, "-map", "0:v", "-c",
                            "copy", "-f", "framecrc", "-"], capture_output=True, text=True, timeout=120)
        check(r.returncode == 0 and framecrc(r.stdout.splitlines()) == [p for seg in both for p in seg],
              "ffmpeg plays both runs, every frame in order")
        # ffmpeg's HLS demuxer does not act on EXT-X-DISCONTINUITY: it reads
        # the runs as one stream and reports the restart of counters and
        # timestamps where the second run begins, and only there.
        join = r"Packet corrupt|corrupt input packet|out of order|Invalid DTS"
        lines = [l for l in r.stderr.splitlines() if l.strip()]
        check(len(lines) <= 6 and all(re.search(join, l) for l in lines),
              "ffmpeg printed more than the join of the runs: " + r.stderr[-2000:])
    finally:
        for p in procs:
            p.kill()
        if FAILURES:
            for name in ("recorder1.log", "recorder2.log", "ffmpeg.log", "gst.log", "hlsjs.log", "vlc.log"):
                path = os.path.join(tmp, name)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        print("--- %s (tail)\n%s" % (name, f.read()[-3000:].decode("utf-8", "replace")))
        shutil.rmtree(tmp, ignore_errors=True)
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    print("all players played the recording")
    return 0


if __name__ == "__main__":
    sys.exit(main())
