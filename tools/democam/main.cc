// democam: the scripted camera as a program. Prints its port on standard
// output once it listens, then serves until killed. On SIGTERM or SIGINT it
// logs what it sent and what it dropped for clients that fell behind, and
// exits with status 0.
//
//   democam [--port=0] [--auth=digest-sha256] [--camera-request=TEARDOWN@5000] ...
//
// Run with --help for every switch.

#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/base/log.h"
#include "tools/democam/server.h"

namespace {

// Goes to standard output with status 0 for --help, and to standard error behind the reason when
// Usage rejects the command line. The defaults in parentheses are plain text, so a changed default
// has to be changed here as well.
constexpr std::string_view kHelp = R"(usage: democam [switches]
  --port=N                  listen port (0: a free one, printed on stdout)
  --listen=ADDR             listen address (127.0.0.1)
  --path=/stream            the stream's path
  --clips=DIR               clip directory (the bundled clip)
  --threads=N               serving threads (1)
  --no-video, --no-audio    leave a track out
  --audio=LAW               pcmu (payload type 0), pcma (payload type 8) or none
  --audio-first             list the audio media before the video media
  --max-queued=BYTES        over TCP, bytes queued for a slow client before
                            media frames are dropped (2097152)
  --send-buffer=BYTES       the kernel's send buffer of each connection
                            (SO_SNDBUF; the kernel's own sizing)
  --auth=KIND               none, basic, digest, digest-md5, digest-sha256
  --user=U --password=P --realm=R
  --redirects=N             answer DESCRIBE N times with a redirect
  --redirect-status=302
  --redirect-to=URL         the redirects' Location (this camera's path + /movedN)
  --content-base=FORM       absolute, relative, none, sdp-control, sdp-star
  --absolute-media-control  media control URLs on another host
  --session-timeout=S       Session header timeout parameter
  --no-get-parameter        leave GET_PARAMETER out of Public
  --camera-request=M@MS     send request M this many ms after PLAY (repeatable)
  --silence-after=MS        stop sending media after PLAY
  --ssrc-change-after=MS    change the SSRCs after PLAY
  --unknown-payload-type=PT an extra packet of this type every 10th video packet
  --drop-every=N            leave out every n-th video packet
  --drop-first=N            leave out the first n video packets after PLAY
  --oversize-rtcp=BYTES     one RTCP frame of this size after PLAY
  --oversize-rtp=BYTES      over UDP, one RTP datagram of this size after PLAY
  --reorder-every=N         send every n-th video packet after the next one
  --duplicate-every=N       send every n-th video packet twice
  --burst-on-play           on PLAY send the group of pictures held at once,
                            then go on in real time
  --idr-burst=BYTES         pad every IDR access unit with filler data to
                            BYTES (up to 4194304), sent at once
  --rtp-info                RTP-Info in the PLAY answer
  --rtp-info-seq-offset=N   RTP-Info names each first sequence number plus N
  --tcp-only                answer a UDP SETUP with 461
  --udp-blocked             set up UDP as asked but send nothing over it
  --tcp-answer-to-udp       answer a UDP SETUP with an interleaved TCP transport
  --sender-report-period=MS RTCP sender reports per track (1000; 0: none)
  --frame-after-setup       an interleaved frame right behind the first SETUP answer
  --setup-transport=VALUE   answer every SETUP with this Transport (empty: none)
  --channel-offset=N        answer the first SETUP's channels shifted by N
  --content-type=TYPE       DESCRIBE Content-Type (application/sdp)
  --no-content-type         DESCRIBE without Content-Type
  --bad-sdp, --no-media     broken or empty session description
  --status=METHOD=CODE      answer METHOD with CODE (repeatable)
  --ignore=METHOD           never answer METHOD (repeatable)
  --close-after=METHOD      close the connection after answering METHOD
)";

// Ends the process with status 2, apart from the 1 of a failed Listen. Being noreturn, it can
// stand where a value is due, as in the catch block of Int.
[[noreturn]] void Usage(std::string_view why) {
  std::cerr << "democam: " << why << "\n" << kHelp;
  std::exit(2);
}

// std::stoi throws on an empty value, as when a numeric switch comes without '=', and on a number
// too large for int; both end in Usage.
int Int(std::string_view v) {
  try {
    return std::stoi(std::string(v));
  } catch (...) {
    Usage("not a number: " + std::string(v));
  }
}

}  // namespace

// Switches are applied from left to right, so a later one overrides an earlier one that sets the
// same option. After parsing, the main thread only waits for a signal while the server's own
// threads do the serving.
int main(int argc, char** argv) {
  democam::Options o;
  int threads = 1;
  using CB = democam::Options::ContentBase;
  using Auth = democam::Options::Auth;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    }
    if (arg.substr(0, 2) != "--") Usage("unexpected argument " + std::string(arg));
    arg.remove_prefix(2);
    // Only the first '=' separates name and value: --status=PLAY=404 gives the name status and the
    // value PLAY=404, which the status branch splits again. Without '=' eq is npos, so the name is
    // the whole argument and the value is empty.
    size_t eq = arg.find('=');
    std::string_view name = arg.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
    std::string v(value);
    if (name == "port") {
      o.port = static_cast<uint16_t>(Int(value));
    } else if (name == "listen") {
      o.listen_host = v;
    } else if (name == "path") {
      o.path = v;
    } else if (name == "clips") {
      o.clip_dir = v;
    } else if (name == "threads") {
      // RunInBackground starts nothing for a count below 1, so the program would listen without
      // serving anyone.
      threads = std::max(1, Int(value));
    } else if (name == "no-video") {
      o.video = false;
    } else if (name == "no-audio") {
      o.audio = false;
    } else if (name == "audio") {
      if (v == "pcmu") {
        // Naming a codec also turns the track on, which undoes an earlier --no-audio.
        o.audio = true;
        o.audio_codec = democam::Options::AudioCodec::kPCMU;
      } else if (v == "pcma") {
        o.audio = true;
        o.audio_codec = democam::Options::AudioCodec::kPCMA;
      } else if (v == "none") {
        o.audio = false;
      } else {
        Usage("unknown --audio " + v);
      }
    } else if (name == "audio-first") {
      o.audio_first = true;
    } else if (name == "max-queued") {
      long long n = Int(value);
      // The sign has to be tested before the cast, which would turn -1 into the largest size_t and
      // lift the bound.
      if (n < 0) Usage("--max-queued wants a byte count");
      o.max_queued_bytes = static_cast<size_t>(n);
    } else if (name == "send-buffer") {
      o.send_buffer = Int(value);
    } else if (name == "auth") {
      // The three digest kinds differ in the challenge: digest names no algorithm here, digest-md5
      // names MD5, and digest-sha256 offers MD5 and then SHA-256 but accepts only an answer made
      // with SHA-256.
      if (v == "none")
        o.auth = Auth::kNone;
      else if (v == "basic")
        o.auth = Auth::kBasic;
      else if (v == "digest")
        o.auth = Auth::kDigest;
      else if (v == "digest-md5")
        o.auth = Auth::kDigestMD5;
      else if (v == "digest-sha256")
        o.auth = Auth::kDigestSHA256;
      else
        Usage("unknown --auth " + v);
    } else if (name == "user") {
      o.user = v;
    } else if (name == "password") {
      o.password = v;
    } else if (name == "realm") {
      o.realm = v;
    } else if (name == "redirects") {
      o.redirects = Int(value);
    } else if (name == "redirect-status") {
      o.redirect_status = Int(value);
    } else if (name == "redirect-to") {
      o.redirect_to = v;
    } else if (name == "content-base") {
      if (v == "absolute")
        o.content_base = CB::kAbsolute;
      else if (v == "relative")
        o.content_base = CB::kRelative;
      else if (v == "none")
        o.content_base = CB::kNone;
      else if (v == "sdp-control")
        o.content_base = CB::kSdpControl;
      else if (v == "sdp-star")
        o.content_base = CB::kSdpStar;
      else
        Usage("unknown --content-base " + v);
    } else if (name == "absolute-media-control") {
      o.absolute_media_control = true;
    } else if (name == "session-timeout") {
      o.session_timeout = Int(value);
    } else if (name == "no-get-parameter") {
      o.public_get_parameter = false;
    } else if (name == "camera-request") {
      size_t at = v.find('@');
      if (at == std::string::npos) Usage("--camera-request wants METHOD@MS");
      // TEARDOWN@5000 becomes the method TEARDOWN sent 5000 ms after PLAY. Each use of the switch
      // adds an entry, and each entry gets a timer of its own.
      o.camera_requests.push_back({v.substr(0, at), std::chrono::milliseconds(Int(v.substr(at + 1)))});
    } else if (name == "silence-after") {
      // The option is an optional, so a value of 0 differs from leaving the switch out: it means
      // silence from the first pass on.
      o.silence_after = std::chrono::milliseconds(Int(value));
    } else if (name == "ssrc-change-after") {
      o.ssrc_change_after = std::chrono::milliseconds(Int(value));
    } else if (name == "unknown-payload-type") {
      o.unknown_payload_type = Int(value);
    } else if (name == "drop-every") {
      o.drop_every = Int(value);
    } else if (name == "drop-first") {
      o.drop_first = Int(value);
    } else if (name == "oversize-rtcp") {
      o.oversize_rtcp = Int(value);
    } else if (name == "oversize-rtp") {
      o.oversize_rtp = Int(value);
    } else if (name == "reorder-every") {
      o.reorder_every = Int(value);
    } else if (name == "duplicate-every") {
      o.duplicate_every = Int(value);
    } else if (name == "burst-on-play") {
      o.burst_on_play = true;
    } else if (name == "idr-burst") {
      int n = Int(value);
      // Listen applies the same upper limit to options built in code; testing it here gives the
      // user a usage message before any clip is read.
      if (n < 0 || static_cast<size_t>(n) > democam::Options::kMaxIdrBurstBytes) {
        Usage("--idr-burst wants a byte count up to 4194304");
      }
      o.idr_burst_bytes = static_cast<size_t>(n);
    } else if (name == "rtp-info") {
      o.rtp_info = true;
    } else if (name == "rtp-info-seq-offset") {
      // May be negative: the sum is cut to 16 bits when the RTP-Info header is written.
      o.rtp_info_seq_offset = Int(value);
    } else if (name == "tcp-only") {
      o.tcp_only = true;
    } else if (name == "udp-blocked") {
      o.udp_blocked = true;
    } else if (name == "tcp-answer-to-udp") {
      o.tcp_answer_to_udp = true;
    } else if (name == "sender-report-period") {
      o.sender_report_period = std::chrono::milliseconds(Int(value));
    } else if (name == "frame-after-setup") {
      o.frame_after_setup = true;
    } else if (name == "setup-transport") {
      // An empty value still sets the optional, and the server then leaves the Transport header
      // out. Without the switch it writes the real one.
      o.setup_transport = v;
    } else if (name == "channel-offset") {
      o.channel_offset = Int(value);
    } else if (name == "content-type") {
      o.content_type = v;
    } else if (name == "no-content-type") {
      // The server leaves the header out when the type is empty.
      o.content_type.clear();
    } else if (name == "bad-sdp") {
      o.bad_sdp = true;
    } else if (name == "no-media") {
      o.no_media = true;
    } else if (name == "status") {
      size_t at = v.find('=');
      if (at == std::string::npos) Usage("--status wants METHOD=CODE");
      // Repeating a method replaces its code. The name is compared with the request's method
      // exactly as written, so case matters.
      o.status[v.substr(0, at)] = Int(v.substr(at + 1));
    } else if (name == "close-after") {
      // Holds one method, so the last use counts, whereas --ignore collects a set.
      o.close_after = v;
    } else if (name == "ignore") {
      o.ignore.insert(v);
    } else {
      Usage("unknown switch --" + std::string(name));
    }
  }

  // Sessions call this from their own threads, so with --threads above 1 several calls can run at
  // the same time.
  o.log = [](std::string_view message) { base::Log(fmt::format("democam: {}", message)); };

  // SIGTERM and SIGINT, whichever thread the kernel hands them to (a
  // sanitizer's runtime has threads of its own), end the wait below.
  asio::io_context signal_io;
  // The handlers are in place before the clip is loaded and the port opened. A signal that comes
  // in that time is kept until signal_io runs, instead of killing the process by its default
  // action.
  asio::signal_set stop(signal_io, SIGTERM, SIGINT);
  // The handler has nothing to do: once it has run, signal_io is out of work and run() returns.
  stop.async_wait([](const asio::error_code&, int) {});

  democam::Server server(o);
  if (auto err = server.Listen(); err) {
    std::cerr << "democam: " << err.Text() << "\n";
    return 1;
  }
  // Printed only after Listen has succeeded, so a parent process that reads the port can connect
  // at once. std::endl flushes, without which the line could stay in the buffer when the output is
  // a pipe.
  std::cout << server.port() << std::endl;
  server.RunInBackground(threads);
  // Blocks the main thread until the first SIGTERM or SIGINT.
  signal_io.run();
  // Joins the serving threads, so the counters logged below no longer change.
  server.Stop();
  auto drops = server.drops();
  base::Logf(
      "democam: {} connections, {} packets sent, {} media frames ({} bytes) dropped on {} connections whose "
      "client fell behind, {} UDP datagrams not sent for a full send buffer, {} whose send failed",
      server.connections(), server.packets_sent(), drops.frames, drops.bytes, drops.connections,
      drops.datagrams_buffer_full, drops.datagrams_failed);
  return 0;
}
