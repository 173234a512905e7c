#!/usr/bin/python3
"""One recording over UDP, with the evidence of where every missing packet
went: what the camera sent (a packet capture on lo, and the RTSP answers'
RTP-Info), what the kernel dropped (RcvbufErrors, MemErrors, SndbufErrors
of /proc/net/snmp, each socket's drops in /proc/net/udp, softnet drops),
what the recorder received and counted lost (its /metrics), and what the
camera itself left out (democam's summary line). The camera is democam or
GStreamer's RTSP server with one shared media (--source=gstreamer). Past
some 100 000 datagrams a second tcpdump drops part of the capture (its
count is in the output); the sent figure is then democam's own.

Run it in a network namespace of its own, so that the kernel's counters
are the run's alone:

  unshare --net sh -c 'ip link set lo up && bench/compare/udp_evidence.py \\
      --recorder=build/kestrelvault-writer --source=democam --clip=CLIP --n=100 \\
      --democam-arg=--burst-on-play --democam-arg=--idr-burst=2000000'

At the end of the window the source is stopped (SIGSTOP, so that its RTSP
connections stay open and the recorder keeps running), the recorder is
given a second to take what is on its way, and then every count is read:
from then on nothing moves, so sent = received + dropped by the kernel
holds exactly, or shows what does not add up.
"""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
METRICS_PORT = 6060


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def end(proc, sig, timeout):
    """Sends sig to proc and waits for it, at most timeout seconds before
    SIGKILL."""
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def snmp_udp():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], (int(x) for x in rows[1][1:])))


def socket_drops():
    """Local UDP port -> datagrams the kernel dropped on that socket."""
    out = collections.Counter()
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            port = int(fields[1].split(":")[1], 16)
            out[port] += int(fields[-1])
    return out


def softnet_drops():
    total = 0
    with open("/proc/net/softnet_stat") as f:
        for line in f:
            total += int(line.split()[1], 16)
    return total


def metrics(keep):
    """Camera id -> (RTP packets received, RTP packets lost), from /metrics
    (kept in the file keep)."""
    text = urllib.request.urlopen(f"http://127.0.0.1:{METRICS_PORT}/metrics", timeout=10).read().decode()
    with open(keep, "w") as f:
        f.write(text)
    got = collections.defaultdict(lambda: [0, 0])
    for name, idx in (("kestrelvault_camera_rtp_packets_received_total", 0),
                      ("kestrelvault_camera_rtp_packets_lost_total", 1)):
        for m in re.finditer(name + r'\{camera="([^"]*)"[^}]*\} (\d+)', text):
            got[m.group(1)][idx] = int(m.group(2))
    return dict(got)


def read_pcap(path):
    """RTP and RTCP datagrams from the capture: flow (src port, dst port) ->
    list of (time, RTP sequence number or None for RTCP); and the TCP
    payloads (src port, dst port, bytes) in capture order."""
    flows = collections.defaultdict(list)
    control = []
    with open(path, "rb") as f:
        head = f.read(24)
        magic = struct.unpack("<I", head[:4])[0]
        endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
        nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
        linktype = struct.unpack(endian + "I", head[20:24])[0]
        link_len = {1: 14, 113: 16, 276: 20}.get(linktype, 14)
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                break
            sec, frac, incl, _ = struct.unpack(endian + "IIII", rec)
            data = f.read(incl)
            t = sec + frac / (1e9 if nano else 1e6)
            ip = data[link_len:]
            if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] not in (6, 17):
                continue
            ihl = (ip[0] & 15) * 4
            if ip[9] == 6:
                tcp = ip[ihl:]
                if len(tcp) >= 20:
                    sport, dport = struct.unpack(">HH", tcp[:4])
                    control.append((sport, dport, tcp[(tcp[12] >> 4) * 4:]))
                continue
            udp = ip[ihl:]
            if len(udp) < 8 + 12:
                continue
            sport, dport, length = struct.unpack(">HHH", udp[:6])
            rtp = udp[8:]
            if rtp[0] >> 6 != 2:
                continue
            if 200 <= rtp[1] <= 204:
                flows[(sport, dport)].append((t, None))
            elif length - 8 > 12:  # the recorder's empty packets of 12 bytes are not media
                flows[(sport, dport)].append((t, struct.unpack(">H", rtp[2:4])[0]))
    return flows, control


def named_first(control):
    """Client RTP port -> the sequence number that the PLAY answer's RTP-Info
    named for it: the SETUP answers of a connection give its client ports
    in order, the RTP-Info entries follow the same order."""
    text = collections.defaultdict(bytes)
    for sport, dport, payload in control:
        text[(sport, dport)] += payload
    out = {}
    for key, data in text.items():
        answers = data.decode(errors="replace")
        ports = [int(p) for p in re.findall(r"(?im)^Transport:.*?client_port=(\d+)", answers)]
        infos = re.findall(r"(?im)^RTP-Info:\s*(.*?)\r?$", answers)
        if not infos:
            continue
        seqs = []
        for entry in re.split(r",\s*url=", infos[0]):
            m = re.search(r";seq=(\d+)", entry)
            seqs.append(int(m.group(1)) if m else None)
        for port, seq in zip(ports, seqs):
            out[port] = seq
    return out


def reordered(seqs):
    """Packets that came after one with a higher sequence number, and the
    largest distance back, in capture order."""
    count = 0
    worst = 0
    top = None
    for s in seqs:
        if top is None:
            top = s
            continue
        d = (s - top) & 0xFFFF
        if d >= 0x8000:
            count += 1
            worst = max(worst, 0x10000 - d)
        else:
            top = s
    return count, worst


def holes(seqs):
    """Sequence numbers missing between the first and the last of seqs (in
    capture order, unwrapped), as (first missing, count) runs."""
    runs = []
    ext = None
    seen = set()
    for s in seqs:
        if ext is None:
            ext = s
        else:
            d = (s - ext) & 0xFFFF
            if d >= 0x8000:
                d -= 0x10000
            ext += d
        seen.add(ext)
    if not seen:
        return runs
    lo, hi = min(seen), max(seen)
    start = None
    for x in range(lo, hi + 1):
        if x not in seen:
            if start is None:
                start = x
        elif start is not None:
            runs.append((start & 0xFFFF, x - start))
            start = None
    return runs


class Source:
    """The cameras: one democam process, or GStreamer's RTSP server with one
    shared media (--gst-servers of them, the cameras dealt out in turn: one
    such server answers about 80 DESCRIBEs in the recorder's 10 s)."""

    def __init__(self, a, work):
        self.errs = []
        self.procs = []
        self.ports = []
        self.kind = a.source
        count = 1 if a.source == "democam" else a.gst_servers
        for k in range(count):
            err = open(os.path.join(work, f"source{k}.err"), "w")
            if a.source == "democam":
                binary = a.democam or os.path.join(a.build, "democam")
                args = [binary, "--listen=127.0.0.1", "--port=0", f"--clips={a.clip}",
                        f"--threads={a.democam_threads}", *a.democam_arg]
            else:
                args = [sys.executable, os.path.join(REPO, "tests/support/rtsp/gst_rtsp_server.py"),
                        f"--clip={a.clip}", "--audio=pcmu"]
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, text=True)
            line = proc.stdout.readline().strip()
            port = line.split()[-1] if line else ""
            if not port.isdigit():
                raise SystemExit(f"{a.source} did not start (see {err.name})")
            self.errs.append(err)
            self.procs.append(proc)
            self.ports.append(int(port))

    def url(self, i):
        port = self.ports[(i - 1) % len(self.ports)]
        if self.kind == "democam":
            return f"rtsp://127.0.0.1:{port}/stream{i}"
        return f"rtsp://127.0.0.1:{port}/test?cam={i}"

    def pause(self):
        for proc in self.procs:
            proc.send_signal(signal.SIGSTOP)

    def stop(self):
        for proc in self.procs:
            proc.send_signal(signal.SIGCONT)
        for proc, err in zip(self.procs, self.errs):
            end(proc, signal.SIGTERM, 15)
            err.close()

    def summary(self):
        lines = []
        for err in self.errs:
            with open(err.name) as f:
                lines += [line.strip() for line in f if "datagrams" in line]
        return lines


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--recorder", help="the recorder binary (default: BUILD/kestrelvault-writer)")
    p.add_argument("--democam", help="the democam binary (default: BUILD/democam)")
    p.add_argument("--source", choices=["democam", "gstreamer"], default="democam")
    p.add_argument("--clip", required=True, help="the clip directory (bench/compare/make_clip.sh)")
    p.add_argument("--n", type=int, default=1)
    p.add_argument("--seconds", type=float, default=20, help="seconds recorded after the first PLAY (20)")
    p.add_argument("--lead", type=int, default=2,
                   help="seconds from the recorder's start to its minute boundary, so between DESCRIBE and PLAY (2)")
    p.add_argument("--democam-threads", type=int, default=4)
    p.add_argument("--gst-servers", type=int, default=1, help="GStreamer RTSP servers, each one shared media (1)")
    p.add_argument("--democam-arg", action="append", default=[])
    p.add_argument("--no-capture", action="store_true", help="no packet capture (the sent count is then unknown)")
    p.add_argument("--work", help="the run's files go here (a new temporary directory when absent)")
    p.add_argument("--keep", action="store_true", help="keep the recordings and the capture under --work")
    p.add_argument("--json", help="write the figures here")
    a = p.parse_args()

    if snmp_udp()["InDatagrams"] > 10000:
        log("note: UDP counters are not fresh; run in a network namespace of its own (unshare --net)")
    work = a.work or tempfile.mkdtemp(prefix="kv-udp-evidence-")
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "rec")
    shutil.rmtree(out, ignore_errors=True)
    pcap = os.path.join(work, "lo.pcap")

    dump = None
    if not a.no_capture:
        dump_err = open(os.path.join(work, "tcpdump.err"), "w+")
        dump = subprocess.Popen(["tcpdump", "-i", "lo", "-n", "-s", "64", "-B", "131072", "-U", "-w", pcap, "udp"],
                                stdout=subprocess.DEVNULL, stderr=dump_err)
        # The RTSP exchanges whole: the PLAY answers' RTP-Info.
        control_dump = subprocess.Popen(["tcpdump", "-i", "lo", "-n", "-s", "0", "-U", "-w", pcap + ".rtsp",
                                         "tcp and greater 60"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            time.sleep(0.1)
            dump_err.seek(0)
            if "listening on" in dump_err.read():
                break
    source = Source(a, work)
    conf = os.path.join(out, "kestrelvault", "writer", "internal", "config")
    os.makedirs(conf)
    with open(os.path.join(conf, "source.yaml"), "w") as f:
        for i in range(1, a.n + 1):
            f.write(f"cam{i}: {source.url(i)}\n")
    env = dict(os.environ)
    now = int(time.time())
    env["KESTRELVAULT_TEST_WALL_CLOCK"] = str(now - now % 60 + 60 - a.lead)
    env["KESTRELVAULT_DIAGNOSTICS_PORT"] = str(METRICS_PORT)
    before = snmp_udp()
    softnet_before = softnet_drops()
    rec_err_path = os.path.join(work, "recorder.err")
    rec_err = open(rec_err_path, "w")
    recorder = subprocess.Popen([a.recorder or os.path.join(a.build, "kestrelvault-writer"), "-dir", out],
                                stdin=subprocess.DEVNULL, stderr=rec_err, env=env)
    deadline = time.time() + a.lead + 60 + 10 * a.n / 100
    while time.time() < deadline and open(rec_err_path).read().count("Start recording") < a.n:
        time.sleep(0.2)
    started = open(rec_err_path).read().count("Start recording")
    time.sleep(a.seconds)
    # Nothing more is sent; what is on its way is taken; then every count.
    source.pause()
    time.sleep(1.5)
    m = metrics(os.path.join(work, "metrics.txt"))
    drops = socket_drops()
    after = snmp_udp()
    softnet = softnet_drops() - softnet_before
    end(recorder, signal.SIGINT, 30)
    rec_err.close()
    source.stop()
    capture_drops = None
    if dump:
        time.sleep(0.5)
        end(dump, signal.SIGINT, 30)
        end(control_dump, signal.SIGINT, 30)
        dump_err.seek(0)
        mm = re.search(r"(\d+) packets dropped by kernel", dump_err.read())
        capture_drops = int(mm.group(1)) if mm else None
    source_summary = source.summary()

    text = open(rec_err_path).read()
    lost_lines = re.findall(r"^(\S+ \S+) .*?(\d+) RTP packets? lost", text, re.M)
    received = sum(v[0] for v in m.values())
    lost = sum(v[1] for v in m.values())
    delta = {k: after.get(k, 0) - before.get(k, 0) for k in after}
    r = {
        "cameras": a.n,
        "started": started,
        "received": received,
        "lost_reported": lost,
        "lost_lines": len(lost_lines),
        "lost_in_lines": sum(int(n) for _, n in lost_lines),
        "rcvbuf_errors": delta.get("RcvbufErrors"),
        "sndbuf_errors": delta.get("SndbufErrors"),
        "in_errors": delta.get("InErrors"),
        "mem_errors": delta.get("MemErrors"),
        "in_datagrams": delta.get("InDatagrams"),
        "out_datagrams": delta.get("OutDatagrams"),
        "softnet_drops": softnet,
        "socket_drops": sum(drops.values()),
        "source_summary": source_summary,
    }
    if lost_lines:
        first = lost_lines[0][0]
        r["lost_line_times"] = collections.Counter(t for t, _ in lost_lines).most_common(5)
        r["first_lost_line"] = first
    starts = re.findall(r"^(\S+ \S+) .*Start recording", text, re.M)
    r["first_start"] = starts[0] if starts else None

    if dump:
        flows, _ = read_pcap(pcap)
        _, control = read_pcap(pcap + ".rtsp")
        named = named_first(control)
        # Media flows: those with RTP packets (the source's sends).
        media = {k: v for k, v in flows.items() if sum(1 for _, s in v if s is not None) > 0}
        sent_rtp = sum(sum(1 for _, s in v if s is not None) for v in media.values())
        sent_rtcp = sum(sum(1 for _, s in v if s is None) for v in flows.values())
        sender_holes = []
        late = 0
        late_worst = 0
        first_vs_named = collections.Counter()
        for (sport, dport), v in sorted(media.items()):
            seqs = [s for _, s in v if s is not None]
            n, worst = reordered(seqs)
            late += n
            late_worst = max(late_worst, worst)
            if dport in named and named[dport] is not None and seqs:
                ahead = ((seqs[0] - named[dport] + 0x8000) & 0xFFFF) - 0x8000
                first_vs_named[ahead] += 1
            for first_missing, count in holes(seqs):
                sender_holes.append({"to_port": dport, "from_seq": first_missing, "count": count})
        per_port_drops = {port: n for port, n in drops.items() if n}
        r.update({
            "capture_drops": capture_drops,
            "sent_rtp": sent_rtp,
            "sent_rtcp": sent_rtcp,
            "media_flows": len(media),
            "sender_holes": sum(h["count"] for h in sender_holes),
            "sender_hole_runs": len(sender_holes),
            "sender_hole_sample": sender_holes[:5],
            # Sent after a packet with a higher number (the capture's order).
            "sent_out_of_order": late,
            "sent_out_of_order_worst": late_worst,
            # First packet sent minus the one RTP-Info named: how many flows.
            "first_minus_named": sorted(first_vs_named.items()),
            "ports_with_drops": len(per_port_drops),
            # What reached the wire but not the recorder: the kernel's drops
            # at the recorder's sockets should be all of it.
            "sent_not_received": sent_rtp - received,
        })
    if not a.keep:
        # Segments of N cameras and the capture run to gigabytes.
        shutil.rmtree(out, ignore_errors=True)
        for f in (pcap, pcap + ".rtsp"):
            if os.path.exists(f):
                os.remove(f)
    print(json.dumps(r, indent=1))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(r, f, indent=1)


if __name__ == "__main__":
    main()
