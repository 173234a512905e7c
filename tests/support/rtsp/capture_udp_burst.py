#!/usr/bin/python3
"""Captures what an RTSP camera sends over UDP right after PLAY: plays the
first (video) track of URL over UDP after waiting as the recorder waits
for its start (DESCRIBE, a pause, SETUP, PLAY), and writes the PLAY answer
and every RTP datagram of the first SECONDS as one line each:

    <microseconds since the PLAY answer> <datagram size> <sequence number> <marker>

  capture_udp_burst.py rtsp://127.0.0.1:8554/test --wait=4 --seconds=1 > out.txt

Loopback cameras only; nothing but the camera is spoken to."""

import argparse
import re
import socket
import sys
import time
import urllib.parse


def request(conn, method, url, cseq, headers=()):
    lines = [f"{method} {url} RTSP/1.0", f"CSeq: {cseq}", "User-Agent: capture"] + list(headers)
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += conn.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    text = head.decode()
    length = re.search(r"(?im)^content-length:\s*(\d+)", text)
    need = int(length.group(1)) if length else 0
    while len(body) < need:
        body += conn.recv(65536)
    return text, body.decode(errors="replace")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--wait", type=float, default=4, help="seconds between DESCRIBE and SETUP (4)")
    p.add_argument("--seconds", type=float, default=1, help="seconds captured after PLAY (1)")
    a = p.parse_args()
    u = urllib.parse.urlsplit(a.url)
    conn = socket.create_connection((u.hostname, u.port or 554))
    _, sdp = request(conn, "DESCRIBE", a.url, 1, ["Accept: application/sdp"])
    control = re.search(r"(?m)^a=control:(\S+)", sdp.split("m=", 1)[1]).group(1)
    track = control if control.startswith("rtsp://") else a.url.rstrip("/") + "/" + control
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    port = 40000
    while True:
        try:
            rtp.bind(("127.0.0.1", port))
            rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rtcp.bind(("127.0.0.1", port + 1))
            break
        except OSError:
            port += 2
    time.sleep(a.wait)
    setup, _ = request(conn, "SETUP", track, 2, [f"Transport: RTP/AVP;unicast;client_port={port}-{port + 1}"])
    session = re.search(r"(?im)^session:\s*([^;\r\n]+)", setup).group(1)
    play, _ = request(conn, "PLAY", a.url, 3, [f"Session: {session}", "Range: npt=0-"])
    start = time.monotonic()
    rtp.settimeout(0.05)
    lines = []
    while time.monotonic() - start < a.seconds:
        try:
            d = rtp.recv(65536)
        except socket.timeout:
            continue
        at = time.monotonic()
        if len(d) < 12:
            continue
        seq = int.from_bytes(d[2:4], "big")
        lines.append(f"{int((at - start) * 1e6)} {len(d)} {seq} {d[1] >> 7}")
    request(conn, "TEARDOWN", a.url, 4, [f"Session: {session}"])
    keep = ("RTSP/", "RTP-Info", "Range", "Session")
    print("# PLAY answer:")
    for line in play.split("\r\n"):
        if line.startswith(keep):
            print("# " + re.sub(r"//127\.0\.0\.1:\d+/", "//camera/", line))
    print("# microseconds size seq marker")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
