#!/usr/bin/python3
"""Makes the seed corpora of fuzz/corpus/ from real streams.

An H.264 stream is encoded with ffmpeg and libx264 (with B-frames, and a
baseline one without), served by GStreamer's RTSP server on 127.0.0.1
with G.711 audio beside it, and played over TCP by a plain socket client
here. What the server sends is cut into the seeds: its replies and
interleaved frames as they came, the session descriptions, the header
values, RTP and RTCP packets, and the payload sequences of the H.264
track. The access units of the same streams, read with ffprobe, seed the
bitstream targets. Camera lists, segment names and command lines are
written here.

Run with the system interpreter (it has GStreamer's bindings):
    /usr/bin/python3 fuzz/make_corpus.py
"""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def encode(work, name, extra):
    """Two seconds of test picture as H.264 in MPEG-TS, 320x240 at 25 fps."""
    path = os.path.join(work, name + ".ts")
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25"] + extra + ["-f", "mpegts", path],
        check=True)
    return path


def access_units(ts_path):
    """(pts, [NAL units]) of every video packet, in decoding order."""
    out = subprocess.run(
        ["ffprobe", "-loglevel", "error", "-select_streams", "v:0", "-show_packets", "-show_data",
         "-of", "json", ts_path], check=True, capture_output=True, text=True).stdout
    aus = []
    for p in json.loads(out)["packets"]:
        data = bytearray()
        for line in p["data"].splitlines():
            # "00000000: 0000 0001 09f0 ...  ................": eight groups
            # of hex in a column of 39 characters, padded on the last line.
            if ":" not in line:
                continue
            hexpart = line.split(":", 1)[1][1:40]
            data += bytes.fromhex(hexpart.replace(" ", ""))
        aus.append((int(p["pts"]), split_annexb(bytes(data))))
    return aus


def split_annexb(data):
    units = []
    i = 0
    starts = []
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        end = len(data) if k + 1 == len(starts) else starts[k + 1] - 3
        unit = data[s:end]
        while unit.endswith(b"\x00"):
            unit = unit[:-1]
        if unit:
            units.append(unit)
    return units


def au_records(aus, count):
    """The input of the bitstream targets (fuzz/access_units.h): a header
    byte without PTS offset, then per access unit a unit count, the PTS
    (signed 32-bit) and each unit with a 2-byte length."""
    out = bytearray([0])
    base = aus[0][0]
    for pts, units in aus[:count]:
        units = [u[:65535] for u in units[:31]]
        out += bytes([len(units)]) + struct.pack(">i", pts - base)
        for u in units:
            out += struct.pack(">H", len(u)) + u
    return bytes(out)


class Server:
    """GStreamer's RTSP server on 127.0.0.1, a free port."""

    def __init__(self, mounts):
        self.server = GstRtspServer.RTSPServer()
        self.server.set_address("127.0.0.1")
        self.server.set_service("0")
        for path, launch, auth in mounts:
            factory = GstRtspServer.RTSPMediaFactory()
            factory.set_launch(launch)
            factory.set_shared(False)
            if auth:
                a = GstRtspServer.RTSPAuth()
                token = GstRtspServer.RTSPToken()
                token.set_string("media.factory.role", "user")
                a.add_digest("admin", "Pa55-w0rd", token)
                a.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
                self.server.set_auth(a)
                perms = GstRtspServer.RTSPPermissions()
                perms.add_role("user")
                perms.add_permission_for_role("user", "media.factory.access", True)
                perms.add_permission_for_role("user", "media.factory.construct", True)
                factory.set_permissions(perms)
            self.server.get_mount_points().add_factory(path, factory)
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop(self.context)
        self.server.attach(self.context)
        self.port = self.server.get_bound_port()
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()

    def stop(self):
        self.loop.quit()


class Client:
    """A plain RTSP client over one TCP connection that keeps every byte
    the server sends."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.received = bytearray()
        self.cseq = 0
        self.port = port

    def request(self, method, url, headers=(), wait=True):
        self.cseq += 1
        lines = [f"{method} {url} RTSP/1.0", f"CSeq: {self.cseq}", "User-Agent: KVQ"] + list(headers)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return self.response() if wait else None

    def response(self):
        start = len(self.received)
        while True:
            head_end = self.received.find(b"\r\n\r\n", start)
            if head_end >= 0:
                head = self.received[start:head_end].decode()
                length = 0
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                end = head_end + 4 + length
                if len(self.received) >= end:
                    return head, bytes(self.received[head_end + 4:end]), bytes(self.received[start:end])
            self.read()

    def read(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("server closed the connection")
        self.received += data

    def read_until(self, size, seconds):
        deadline = time.time() + seconds
        self.sock.settimeout(1)
        while len(self.received) < size and time.time() < deadline:
            try:
                self.read()
            except socket.timeout:
                pass


def header(head, name):
    for line in head.split("\r\n")[1:]:
        n, _, v = line.partition(":")
        if n.strip().lower() == name.lower():
            return v.strip()
    return None


def frames(data):
    """The interleaved frames ($, channel, length) of a TCP stream."""
    out = []
    i = 0
    while i + 4 <= len(data):
        if data[i] != 0x24:
            j = data.find(b"\r\n\r\n", i)
            if j < 0:
                break
            # A reply between frames: skip it with its body.
            head = data[i:j].decode(errors="replace")
            length = int(header(head, "Content-Length") or 0)
            i = j + 4 + length
            continue
        channel = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if i + 4 + length > len(data):
            break
        out.append((channel, data[i + 4:i + 4 + length]))
        i += 4 + length
    return out


def depacketizer_input(packets, mode=1):
    """The input of the depacketizer target: packetization mode, first
    sequence number, then flags (marker), 2-byte length and payload."""
    out = bytearray([mode])
    out += packets[0][2:4]
    for p in packets:
        marker = p[1] & 0x80
        cc = p[0] & 0x0F
        payload = p[12 + 4 * cc:]
        if p[0] & 0x20:
            payload = payload[:-payload[-1]]
        out += bytes([marker]) + struct.pack(">H", len(payload)) + payload
    return bytes(out)


def timing_input(packets):
    """The input of the timing target: formats 90 kHz H.264 and 8 kHz,
    then per packet its format with its whole RTP timestamp, 5 ms of
    arrival step and the first two payload bytes."""
    out = bytearray([1, 2, 1, 1, 0])
    for ch, d in packets:
        cc = d[0] & 0x0F
        payload = d[12 + 4 * cc:12 + 4 * cc + 2].ljust(2, b"\0")
        out += bytes([0x40 | (0 if ch == 0 else 1)]) + d[4:8] + struct.pack(">H", 5) + payload
    return bytes(out)


def order_input(seqs):
    """The input of the reorder target: each sequence number whole (kind
    0x80) or as a step, and no payload."""
    out = bytearray()
    prev = None
    for s in seqs:
        step = None if prev is None else (s - prev - 1 + 32768) % 65536 - 32768
        if step is not None and -64 <= step <= 63:
            out += bytes([0, (2 * step) & 0xFF, 0])
        else:
            out += bytes([0x80]) + struct.pack(">H", s) + bytes([0])
        prev = s
    return bytes(out)


def play(port, path, seconds=2.0):
    c = Client(port)
    url = f"rtsp://127.0.0.1:{port}{path}"
    head_o, _, raw_o = c.request("OPTIONS", url)
    head_d, sdp, raw_d = c.request("DESCRIBE", url, ["Accept: application/sdp"])
    base = header(head_d, "Content-Base") or url + "/"
    controls = [line.split(":", 1)[1].strip() for line in sdp.decode().splitlines()
                if line.startswith("a=control:") and line.strip() != "a=control:*"]
    session = None
    setups = []
    for k, control in enumerate(controls):
        track = control if control.startswith("rtsp://") else base.rstrip("/") + "/" + control
        hs = [f"Transport: RTP/AVP/TCP;unicast;interleaved={2 * k}-{2 * k + 1}"]
        if session:
            hs.append(f"Session: {session}")
        head_s, _, raw_s = c.request("SETUP", track, hs)
        session = header(head_s, "Session").split(";")[0]
        setups.append((head_s, raw_s))
    start = len(c.received)
    c.request("PLAY", base, [f"Session: {session}", "Range: npt=0-"])
    c.read_until(400000, seconds)
    stream = bytes(c.received[start:])
    # Its answer would come among the frames; it is not needed.
    c.request("TEARDOWN", base, [f"Session: {session}"], wait=False)
    c.sock.close()
    return {"options": (head_o, raw_o), "describe": (head_d, sdp, raw_d), "setups": setups, "stream": stream}


def main():
    Gst.init(None)
    if os.path.isdir(CORPUS):
        for name in os.listdir(CORPUS):
            shutil.rmtree(os.path.join(CORPUS, name))
    work = tempfile.mkdtemp(prefix="kv-corpus-")
    try:
        high = encode(work, "high", ["-profile:v", "high", "-bf", "2"])
        base = encode(work, "baseline", ["-profile:v", "baseline"])
        for name, path in (("high", high), ("baseline", base)):
            es = os.path.join(work, name + ".h264")
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", path, "-c", "copy", "-f", "h264", es],
                           check=True)

        video = "filesrc location={} ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1 mtu={}"
        audio = "audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! {} ! {} name=pay1"
        server = Server([
            ("/high", "( " + video.format(os.path.join(work, "high.h264"), 1400) + " " +
             audio.format("alawenc", "rtppcmapay") + " )", False),
            ("/baseline", "( " + video.format(os.path.join(work, "baseline.h264"), 300) +
             " aggregate-mode=zero-latency " + audio.format("mulawenc", "rtppcmupay") + " )", False),
        ])
        secured = Server([("/secured", "( " + video.format(os.path.join(work, "high.h264"), 1400) + " )", True)])

        for name in ("high", "baseline"):
            r = play(server.port, "/" + name)
            head_d, sdp, raw_d = r["describe"]
            write("sdp", f"gst_{name}.sdp", sdp)
            write("rtsp_stream", f"gst_{name}_describe.bin", raw_d)
            write("rtsp_stream", f"gst_{name}_options.bin", r["options"][1])
            write("rtsp_stream", f"gst_{name}_setup.bin", r["setups"][0][1])
            # The start of playback as it came: the PLAY reply, then frames.
            write("rtsp_stream", f"gst_{name}_play.bin", r["stream"][:12000])
            write("rtsp_headers", f"public_{name}", header(r["options"][0], "Public"))
            for k, (head_s, _) in enumerate(r["setups"]):
                write("rtsp_headers", f"transport_{name}_{k}", header(head_s, "Transport"))
                write("rtsp_headers", f"session_{name}_{k}", header(head_s, "Session"))

            fs = frames(r["stream"])
            rtp = [d for ch, d in fs if ch == 0]
            audio_rtp = [d for ch, d in fs if ch == 2]
            rtcp = [d for ch, d in fs if ch in (1, 3)]
            picks = {"first": rtp[0], "second": rtp[1], "large": max(rtp[:60], key=len)}
            if audio_rtp:
                picks["audio"] = audio_rtp[0]
            for what, d in picks.items():
                write("rtp_packet", f"gst_{name}_{what}_rtp", d)
            for k, d in enumerate(rtcp[:2]):
                write("rtp_packet", f"gst_{name}_rtcp_{k}", d)
            # The sequence numbers of the video track as they came, and as
            # a lossy, reordering, duplicating network and a restarting
            # camera would give them.
            seqs = [struct.unpack(">H", d[2:4])[0] for d in rtp[:120]]
            write("rtp_order", f"gst_{name}_in_order", order_input(seqs))
            mixed = list(seqs)
            for k in range(5, len(mixed) - 1, 7):
                mixed[k], mixed[k + 1] = mixed[k + 1], mixed[k]
            mixed = mixed[:40] + mixed[38:45] + mixed[60:] + [(s + 20000) % 65536 for s in seqs[:10]]
            write("rtp_order", f"gst_{name}_network", order_input(mixed))
            # The timing of both tracks as they came: video (H.264, 90 kHz)
            # and audio (8 kHz), packets in arrival order.
            write("rtp_timing", f"gst_{name}", timing_input(
                [(ch, d) for ch, d in fs if ch in (0, 2)][:150]))
            # The first access units of the video track.
            marked = [i for i, d in enumerate(rtp) if d[1] & 0x80]
            end = marked[min(3, len(marked) - 1)] + 1 if marked else len(rtp)
            write("h264_depacketizer", f"gst_{name}_start", depacketizer_input(rtp[:end]))
            if len(marked) > 8:
                write("h264_depacketizer", f"gst_{name}_middle", depacketizer_input(rtp[marked[5] + 1:marked[8] + 1]))

        c = Client(secured.port)
        head, _, raw = c.request("DESCRIBE", f"rtsp://127.0.0.1:{secured.port}/secured")
        c.sock.close()
        write("rtsp_stream", "gst_describe_401.bin", raw)
        for k, line in enumerate(l for l in head.split("\r\n") if l.lower().startswith("www-authenticate:")):
            write("rtsp_headers", f"www_authenticate_{k}", line.split(":", 1)[1].strip())
        server.stop()
        secured.stop()

        for name, path in (("high", high), ("baseline", base)):
            aus = access_units(path)
            write("h264_dts", f"ffmpeg_{name}", au_records(aus, 12))
            write("muxer", f"ffmpeg_{name}", au_records(aus, 12))
            sps = next(u for _, units in aus for u in units if u[0] & 0x1F == 7)
            write("h264_dts", f"ffmpeg_{name}_sps_only", au_records([(0, [sps])], 1))
    finally:
        shutil.rmtree(work)

    # Units over the depacketizer's limits: an IDR slice of 9 MB in FU-A
    # packets of 64 KB (each payload repeated up to its size), then an
    # access unit of 30 single units.
    big = bytearray([1, 0x12, 0x34])
    fu = [b"\x7c\x85" + bytes(range(64))] + [b"\x7c\x05" + bytes(range(64))] * 142 + [b"\x7c\x45" + b"\x01"]
    for k, p in enumerate(fu):
        flags = 0x80 if k == len(fu) - 1 else 0
        if len(p) > 3:
            big += bytes([flags | 0x20]) + struct.pack(">H", len(p)) + p + struct.pack(">H", 65535)
        else:
            big += bytes([flags]) + struct.pack(">H", len(p)) + p
    for k in range(30):
        big += bytes([0x80 if k == 29 else 0]) + struct.pack(">H", 3) + b"\x41\x9a\x00"
    write("h264_depacketizer", "over_limits", bytes(big))

    # A camera's own request on the control connection, between frames.
    write("rtsp_stream", "camera_requests.bin",
          "OPTIONS rtsp://192.0.2.10:554/Streaming/Channels/101 RTSP/1.0\r\nCSeq: 7\r\n\r\n"
          "$\x01\x00\x1c\x80\xc8\x00\x06" + "\x00" * 24 +
          "TEARDOWN rtsp://192.0.2.10:554/Streaming/Channels/101 RTSP/1.0\r\nCSeq: 8\r\n"
          "Session: 1185377498\r\n\r\n")

    write("url", "plain", "rtsp://192.0.2.10/Streaming/Channels/101")
    write("url", "credentials", "rtsp://admin:Pa55%40w0rd@192.0.2.11:8554/live?channel=1")
    write("url", "ipv6", "rtsps://[fe80::1%25eth0]:322/stream/")
    write("url", "password_probe", b"s3cr3t:pw\x00192.0.2.10:554/Streaming/Channels/101")

    write("camera_list", "two", "entrance: rtsp://192.0.2.10/Streaming/Channels/101\n"
                                "yard: rtsp://192.0.2.11:8554/live\n")
    write("camera_list", "quoted", "# gate cameras\n\"gate 1\": 'rtsp://admin:pw@192.0.2.12/ch1'\n"
                                   "gate2: \"rtsp://192.0.2.13/ch2?x=1\"\n")
    write("camera_list", "empty", "")
    write("camera_list", "repeated", "a: rtsp://192.0.2.10/1\na: rtsp://192.0.2.10/2\n")

    # The first byte says whether the names are created as files too.
    write("segment_names", "recording", "\x01Media.m3u8\n14-05-00_19-12-2024_videoFragment_1.ts\n"
                                        "14-04-00_19-12-2024_videoFragment_0.ts\n")
    write("segment_names", "odd", "\x00a_b_c_007.ts\na_b_c_5.ts.part\na_b_c_x.ts\na_b_c_-3.ts\na_b_c_+3.ts\n"
                                  "a_b_c_5_extra.ts\na_b.ts\na_b_c.ts\na_b_c_99999999999999999999.ts\n")

    write("flags", "dir", b"-dir\x00/srv/kestrelvault")
    write("flags", "equals", b"--dir=/srv\x00rest\x00-x")
    write("flags", "unknown", b"-dir\x00/a\x00-port\x006060")
    write("flags", "help", b"-h")
    write("flags", "missing_value", b"-dir")
    return 0


if __name__ == "__main__":
    sys.exit(main())
