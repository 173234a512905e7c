#pragma once

// democam: our scripted camera. An RTSP 1.0 server on the loopback
// address, built on the recorder's own message codec, that serves the
// bundled H.264 clip (with B-frames) and a G.711 track over UDP or TCP
// interleaved, whichever the client asks for, with RTCP sender reports,
// and misbehaves on request: authentication kinds, redirects,
// Content-Base forms, Session timeouts, Public with or without
// GET_PARAMETER, requests of its own, silence, bad answers and odd
// packets. It records every request it receives, byte for byte, so that a
// test can check what a camera sees.
//
// The media path is cheap enough for a thousand sessions in one process:
// the clip is packetized once at start, and every session replays the same
// payloads with its own sequence numbers, timestamps and SSRCs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/rtsp/message.h"

namespace democam {

struct Options {
  using Ms = std::chrono::milliseconds;

  std::string clip_dir;  // empty: the bundled clip
  std::string listen_host = "127.0.0.1";
  uint16_t port = 0;             // 0: a free port
  std::string path = "/stream";  // DESCRIBE of any other path is answered 404
  bool video = true;
  bool audio = true;
  // The audio track's law: G.711 mu-law (payload type 0) or A-law
  // (payload type 8), 8000 Hz mono either way.
  enum class AudioCodec { kPCMU, kPCMA };
  AudioCodec audio_codec = AudioCodec::kPCMU;
  // The audio media listed before the video media in the SDP. Media are
  // numbered in the order listed (trackID=0 for the first).
  bool audio_first = false;

  enum class Auth { kNone, kBasic, kDigest, kDigestMD5, kDigestSHA256 };
  // kDigest names no algorithm; kDigestMD5 and kDigestSHA256 name theirs.
  // Every challenge is sent with a Basic one beside it, and SHA-256 with an
  // MD5 one, so a client has to pick. OPTIONS needs no credentials.
  Auth auth = Auth::kNone;
  std::string user = "admin";
  std::string password = "secret";
  std::string realm = "democam";
  std::string nonce = "5e1c0ffee5e1c0ffee";

  int redirects = 0;  // DESCRIBE answered with this status and a Location this many times
  int redirect_status = 302;
  // The Location of the redirects; empty: this camera's own path + "/movedN".
  std::string redirect_to;

  enum class ContentBase {
    kAbsolute,    // Content-Base: rtsp://host:port/stream/
    kRelative,    // Content-Base: /stream/
    kNone,        // no Content-Base, no session-level control
    kSdpControl,  // session-level a=control with the absolute URL, and a wrong Content-Base
    kSdpStar,     // a=control:* and Content-Base as kAbsolute
  };
  ContentBase content_base = ContentBase::kAbsolute;
  // Media control attributes: "trackID=N" or, when set, absolute URLs on
  // another host (as cameras behind address translation write them).
  bool absolute_media_control = false;

  int session_timeout = 0;  // > 0: "Session: <id>;timeout=<n>"
  bool public_get_parameter = true;

  struct CameraRequest {
    std::string method;  // OPTIONS, TEARDOWN, ...
    Ms after{0};         // after the PLAY answer
  };
  std::vector<CameraRequest> camera_requests;

  std::optional<Ms> silence_after;  // stop sending media this long after PLAY
  std::optional<Ms> ssrc_change_after;
  int unknown_payload_type = 0;                // > 0: an extra packet of this type every 10th video packet
  int drop_every = 0;                          // > 0: every n-th video packet is not sent (a loss)
  int drop_first = 0;                          // > 0: the first n video packets after PLAY are not sent
  int oversize_rtcp = 0;                       // > 0: one RTCP frame (or datagram) of this size right after PLAY
  int oversize_rtp = 0;                        // > 0: over UDP, one RTP datagram of this size right after PLAY
  bool frame_after_setup = false;              // an interleaved frame right behind the first SETUP answer
  std::optional<std::string> setup_transport;  // every SETUP answered with this Transport ("": none)
  int channel_offset = 0;  // the first SETUP's interleaved pair answered this much above the asked one

  std::string content_type = "application/sdp";  // empty: no Content-Type header
  bool bad_sdp = false;
  bool no_media = false;

  // UDP. A SETUP offering UDP gets two ports of the camera's own; the
  // media goes out one datagram per packet and what arrives on those ports
  // (the client's first packets, its receiver reports) is recorded.
  bool tcp_only = false;           // a UDP SETUP is answered 461
  bool udp_blocked = false;        // UDP set up as asked, but nothing is sent over it
  bool tcp_answer_to_udp = false;  // a UDP SETUP is answered with an interleaved TCP transport
  Ms sender_report_period{1000};   // RTCP sender reports per track, over either transport; 0: none
  // Video packets out of order (over either transport): every n-th is
  // sent after the one behind it, or sent twice.
  int reorder_every = 0;
  int duplicate_every = 0;

  // Bursts, as cameras send them (over either transport). burst_on_play:
  // on PLAY the camera sends the group of pictures it holds at once, as
  // fast as the socket takes it (the clip's first, up to the frame before
  // its second IDR picture, with the audio of that time), so that a viewer
  // starts at once; then it goes on in real time. idr_burst_bytes > 0:
  // every access unit with an IDR picture is padded with filler data to
  // that many bytes of NAL units (up to kMaxIdrBurstBytes), and goes out at
  // its frame time all at once, as a high-resolution camera's IDR picture
  // does (700 kB at 4K). Over UDP a full send buffer waits for room while
  // a burst mode is on (the camera's own stack would block), rather than
  // dropping the datagram.
  static constexpr size_t kMaxIdrBurstBytes = 4 << 20;
  bool burst_on_play = false;
  size_t idr_burst_bytes = 0;
  // The first PLAY answer carries RTP-Info: each track's URL, the sequence
  // number and RTP time of its first packet.
  bool rtp_info = false;
  // RTP-Info names each track's first sequence number plus this: a camera
  // whose word does not match the stream it sends.
  int rtp_info_seq_offset = 0;

  // Over TCP, the bytes a connection may have queued for a client that
  // reads slower than the stream; past it whole media frames are dropped
  // (and counted), never part of one. With a burst mode on, the bound is
  // at least twice the largest burst, so that a client that reads at once
  // loses none of it.
  size_t max_queued_bytes = 2 << 20;
  // > 0: the kernel's send buffer of each connection (SO_SNDBUF), as small
  // as a camera's; 0: the kernel sizes it (on loopback up to megabytes,
  // which a client that falls behind fills before the queue).
  int send_buffer = 0;
  // Where notable events go (a connection starting and ending a run of
  // dropped frames); none when empty. Called on the serving threads.
  std::function<void(std::string_view)> log;

  std::string close_after;            // close the connection right after answering this method
  std::map<std::string, int> status;  // method -> status to answer it with
  std::set<std::string> ignore;       // methods never answered
};

// A request as the camera received it.
struct Seen {
  int connection = 0;  // 1 for the first connection
  rtsp::Request request;
  std::string raw;  // the bytes on the wire
};

// A datagram that reached one of the camera's UDP ports.
struct Datagram {
  int connection = 0;
  int track = 0;  // 0 video, 1 audio
  bool rtcp = false;
  uint16_t from_port = 0;
  std::vector<uint8_t> data;
  std::chrono::steady_clock::time_point at;
};

// A sender report the camera sent.
struct SentReport {
  int connection = 0;
  int track = 0;
  uint32_t ssrc = 0;
  uint32_t compact_ntp = 0;  // what a receiver report's LSR names
  std::chrono::steady_clock::time_point at;
};

// One RTP packet the camera sent or left out, in the order it went.
struct SentPacket {
  int connection = 0;
  int track = 0;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  bool dropped = false;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the clip and starts listening.
  base::Error Listen();
  // Serves on the calling thread until Stop.
  void Run();
  // Serves on threads of its own; with more than one, each connection is
  // served by one of them throughout.
  void RunInBackground(int threads = 1);
  void Stop();

  uint16_t port() const { return port_; }
  // rtsp://[user:password@]<listen address>:port<path>
  std::string Url(bool with_credentials = true) const;
  std::string UrlFor(const std::string& path, bool with_credentials = true) const;

  std::vector<Seen> Requests() const;
  // Answers the client gave to the camera's own requests.
  std::vector<rtsp::Response> Responses() const;
  // Waits until pred holds for the requests seen, or timeout.
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred, std::chrono::milliseconds timeout) const;
  // Waits until every connection accepted so far was closed by the client
  // and its requests recorded.
  bool WaitForClosed(std::chrono::milliseconds timeout) const;
  // Connections accepted, and those closed by the client.
  int connections() const;
  int closed_connections() const;
  // RTP and RTCP packets sent (or left out on purpose, as --drop-every
  // does), not counting those dropped for a slow client.
  uint64_t packets_sent() const;
  // Media frames dropped because a client over TCP had max_queued_bytes
  // waiting, their bytes, and the connections that dropped any.
  // Over UDP, datagrams not sent: the send buffer stayed full (with a
  // burst mode on, after waiting for room), or the send failed otherwise.
  struct Drops {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    int connections = 0;
    uint64_t datagrams_buffer_full = 0;
    uint64_t datagrams_failed = 0;
  };
  Drops drops() const;
  // What RecordTraffic(true) has the camera keep (for tests: it grows
  // without end): datagrams reaching its UDP ports, the sender reports and
  // the RTP packets of the tracks it sent or left out.
  void RecordTraffic(bool on);
  std::vector<Datagram> Datagrams() const;
  std::vector<SentReport> SenderReports() const;
  std::vector<SentPacket> Packets() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace democam
