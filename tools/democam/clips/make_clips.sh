#!/usr/bin/env bash
# Regenerates the clip that democam serves (run once; the results are
# committed):
#   clip.h264   H.264 Annex B, 640x360, 25 fps, 10 s, Main profile with
#               B-frames, an access unit delimiter in front of every access
#               unit and SPS and PPS in front of every IDR (every 2 s)
#   clip.index  one line per access unit in decode order:
#               "<byte offset> <byte size> <pts> <dts>", times in 90 kHz
#               units from the first DTS
#   clip.ulaw   G.711 mu-law, 8000 Hz mono, 10 s (a 440 Hz tone); democam
#               makes its A-law track (--audio=pcma) from it when it loads
#               the clip, so there is no A-law file
# Needs Debian's ffmpeg (with libx264) and python3.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 10 \
  -c:v libx264 -profile:v main -preset veryfast \
  -x264-params "aud=1:bframes=2:keyint=50:min-keyint=50:scenecut=0" \
  -b:v 150k -maxrate 200k -bufsize 400k -pix_fmt yuv420p "$tmp/clip.mp4"
ffmpeg -hide_banner -loglevel error -y -i "$tmp/clip.mp4" -c:v copy -bsf:v h264_mp4toannexb -f h264 "$tmp/clip.h264"
ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 "$tmp/clip.mp4" > "$tmp/times.csv"
ffprobe -v error -select_streams v -show_entries stream=time_base -of csv=p=0 "$tmp/clip.mp4" > "$tmp/time_base"

/usr/bin/python3 - "$tmp" <<'PY'
import sys
from fractions import Fraction
tmp = sys.argv[1]
data = open(f"{tmp}/clip.h264", "rb").read()
num, den = open(f"{tmp}/time_base").read().strip().split("/")
tb = Fraction(int(num), int(den))
times = [tuple(int(x) for x in line.split(",")[:2]) for line in open(f"{tmp}/times.csv") if line.strip()]

# NAL units of the Annex B stream, without start codes.
nals, i, starts = [], 0, []
while True:
    j = data.find(b"\x00\x00\x01", i)
    if j < 0:
        break
    starts.append(j + 3)
    i = j + 3
for k, s in enumerate(starts):
    e = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
    nal = data[s:e]
    while nal.endswith(b"\x00"):  # the zero byte of the next 4-byte start code
        nal = nal[:-1]
    nals.append(nal)

# Access units: a new one at each AUD. Inside each, AUD first, then SPS and
# PPS, then the rest in order, as ITU-T H.264 section 7.4.1.2.3 wants.
aus, cur = [], []
for nal in nals:
    if nal[0] & 0x1F == 9 and any(n[0] & 0x1F in (1, 5) for n in cur):
        aus.append(cur)
        cur = []
    cur.append(nal)
aus.append(cur)
assert len(aus) == len(times), (len(aus), len(times))

out, index = bytearray(), []
dts0 = times[0][1]
for au, (pts, dts) in zip(aus, times):
    order = {9: 0, 7: 1, 8: 2}
    au = sorted(au, key=lambda n: order.get(n[0] & 0x1F, 3))
    off = len(out)
    for nal in au:
        out += b"\x00\x00\x00\x01" + nal
    to90k = lambda t: int((t - dts0) * tb * 90000)
    index.append(f"{off} {len(out) - off} {to90k(pts)} {to90k(dts)}")
open("clip.h264", "wb").write(bytes(out))
open("clip.index", "w").write("\n".join(index) + "\n")
PY

ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 10 \
  -ac 1 -c:a pcm_mulaw -f mulaw clip.ulaw
