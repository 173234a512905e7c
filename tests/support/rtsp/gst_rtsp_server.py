#!/usr/bin/python3
"""GStreamer's RTSP server as a test camera.

Serves live H.264 (x264, SPS and PPS before every IDR, an IDR every
second) and optionally G.711 at /test on a free loopback port, the audio
track before or after the video one, optionally behind Basic or Digest
authentication and TLS, over the lower transports it is allowed. Prints
"PORT <n>" once it listens, then serves until killed or until the process
that started it is gone."""

import argparse
import os
import sys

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
    a = p.parse_args()

    # The payloaders' numbers give the order of the tracks in the session description.
    tracks = ["video"] if a.audio == "none" else (["audio", "video"] if a.audio_first else ["video", "audio"])
    parts = [(VIDEO if t == "video" else AUDIO[a.audio]).format(n=n) for n, t in enumerate(tracks)]

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( " + " ".join(parts) + " )")
    factory.set_shared(True)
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
