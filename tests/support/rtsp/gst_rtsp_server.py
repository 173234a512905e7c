#!/usr/bin/python3
"""GStreamer's RTSP server as a test camera.

Serves live H.264 (x264, SPS and PPS before every IDR, an IDR every
second) and optionally G.711 at /test on a free loopback port, the audio
track before or after the video one, optionally behind Basic or Digest
authentication and TLS, over the lower transports it is allowed. Prints
"PORT <n>" once it listens, then serves until killed or until the process
that started it is gone.

With --clip=DIR it serves a pre-encoded clip instead (democam's layout:
clip.h264, clip.index, clip.ulaw), looped, as a camera serves its live
stream: one shared media for every URL under /test (/test?cam=1,
/test?cam=2, ...) whose appsrc elements are fed ahead and paced by
clocksync, so every client gets the same packets, and a client that plays
a while after the media was made first gets what queued up meanwhile at
once."""

import argparse
import os
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = ("videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 "
         "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bframes=0 "
         "! video/x-h264,profile=constrained-baseline ! rtph264pay name=pay{n} pt=96 config-interval=-1")
AUDIO = {
    "pcmu": "audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay{n} pt=0",
    "pcma": "audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay{n} pt=8",
}
# What SETUP may ask for; any other lower transport is answered 461.
# The clip's tracks: appsrc elements fed from Python, paced by clocksync.
CLIP_VIDEO = ("appsrc name=vsrc format=time is-live=false max-bytes=0 "
              "caps=video/x-h264,stream-format=byte-stream,alignment=au "
              "! clocksync ! h264parse ! rtph264pay name=pay{n} pt=96 config-interval=-1")
CLIP_AUDIO = ("appsrc name=asrc format=time is-live=false max-bytes=0 caps=audio/x-mulaw,rate=8000,channels=1 "
              "! clocksync ! rtppcmupay name=pay{n} pt=0")
# Audio buffers of 20 ms.
ULAW_CHUNK = 160


def load_clip(directory):
    """The clip's access units as (bytes, pts, dts) in decode order, times
    in nanoseconds, and its duration; and its mu-law samples."""
    data = open(os.path.join(directory, "clip.h264"), "rb").read()
    units = []
    for line in open(os.path.join(directory, "clip.index")):
        if not line.strip():
            continue
        offset, size, pts, dts = (int(x) for x in line.split())
        units.append((data[offset:offset + size], pts * 100000 // 9, dts * 100000 // 9))
    frame = units[1][2] - units[0][2] if len(units) > 1 else Gst.SECOND // 25
    duration = len(units) * frame
    ulaw = open(os.path.join(directory, "clip.ulaw"), "rb").read()
    return units, duration, ulaw


class ClipFeeder:
    """Pushes the clip into one media's appsrc elements, looped, with
    timestamps that run on from loop to loop; each source pushes while its
    queue wants data (appsrc's need-data), from a thread of its own."""

    def __init__(self, clip, element, audio):
        self.units, self.duration, self.ulaw = clip
        self.stop = threading.Event()
        self.threads = []
        vsrc = element.get_by_name("vsrc")
        asrc = element.get_by_name("asrc") if audio else None
        for src, fn in ((vsrc, self.video), (asrc, self.audio)):
            if src is None:
                continue
            # Ahead of the clock by a few seconds at most: clocksync holds
            # the rest back until it is due.
            src.set_property("max-bytes", 0)
            src.set_property("max-time", 4 * Gst.SECOND)
            src.set_property("block", True)
            t = threading.Thread(target=fn, args=(src,), daemon=True)
            self.threads.append(t)
            t.start()

    def video(self, src):
        loop = 0
        while not self.stop.is_set():
            base = loop * self.duration
            for data, pts, dts in self.units:
                buf = Gst.Buffer.new_wrapped(data)
                buf.pts = base + pts
                buf.dts = base + dts
                if src.emit("push-buffer", buf) != Gst.FlowReturn.OK:
                    return
            loop += 1

    def audio(self, src):
        step = ULAW_CHUNK * Gst.SECOND // 8000
        t = 0
        while not self.stop.is_set():
            for i in range(0, len(self.ulaw) - ULAW_CHUNK + 1, ULAW_CHUNK):
                buf = Gst.Buffer.new_wrapped(self.ulaw[i:i + ULAW_CHUNK])
                buf.pts = t
                buf.duration = step
                t += step
                if src.emit("push-buffer", buf) != Gst.FlowReturn.OK:
                    return


class OneMediaFactory(GstRtspServer.RTSPMediaFactory):
    """A shared factory whose one media serves every URL of its mount, so
    that clients naming it with different queries (one camera id each) get
    the same packets."""

    def do_gen_key(self, url):
        return "clip"


TRANSPORTS = {
    "any": GstRtsp.RTSPLowerTrans.UDP | GstRtsp.RTSPLowerTrans.TCP,
    "tcp": GstRtsp.RTSPLowerTrans.TCP,
    "udp": GstRtsp.RTSPLowerTrans.UDP,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--audio", choices=["none", "pcmu", "pcma"], default="none")
    p.add_argument("--audio-first", action="store_true", help="list the audio track before the video track")
    p.add_argument("--transport", choices=sorted(TRANSPORTS), default="any")
    p.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="secret")
    p.add_argument("--cert", help="serve RTSPS with this certificate (PEM)")
    p.add_argument("--key", help="the certificate's private key (PEM)")
    p.add_argument("--clip", help="serve this clip (democam's layout) as one shared media instead")
    a = p.parse_args()

    # The payloaders' numbers give the order of the tracks in the session description.
    tracks = ["video"] if a.audio == "none" else (["audio", "video"] if a.audio_first else ["video", "audio"])
    if a.clip:
        if a.audio == "pcma":
            p.error("--clip serves its audio as PCMU")
        parts = [(CLIP_VIDEO if t == "video" else CLIP_AUDIO).format(n=n) for n, t in enumerate(tracks)]
    else:
        parts = [(VIDEO if t == "video" else AUDIO[a.audio]).format(n=n) for n, t in enumerate(tracks)]

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = OneMediaFactory() if a.clip else GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( " + " ".join(parts) + " )")
    factory.set_shared(True)
    feeders = []
    if a.clip:
        clip = load_clip(a.clip)
        # The one shared media is made for the first client; its feeder
        # runs as long as the server does.
        factory.connect("media-configure",
                        lambda _f, media: feeders.append(ClipFeeder(clip, media.get_element(), a.audio != "none")))
    factory.set_protocols(TRANSPORTS[a.transport])

    if a.auth != "none" or a.cert:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
        if a.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, a.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        elif a.auth == "digest":
            auth.add_digest(a.user, a.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        else:
            auth.set_default_token(token)
        if a.cert:
            auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(a.cert, a.key))
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_role_from_structure(Gst.Structure.from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
        factory.set_permissions(permissions)

    server.get_mount_points().add_factory("/test", factory)
    if server.attach(None) == 0:
        print("cannot listen", file=sys.stderr)
        sys.exit(1)
    print(f"PORT {server.get_bound_port()}", flush=True)
    loop = GLib.MainLoop()
    # A test that dies without ending its server leaves it to init: stop
    # then rather than serve for ever.
    parent = os.getppid()

    def parent_alive():
        if os.getppid() != parent:
            loop.quit()
            return False
        return True

    GLib.timeout_add(500, parent_alive)
    loop.run()


if __name__ == "__main__":
    main()
