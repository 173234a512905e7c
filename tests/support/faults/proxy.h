#pragma once

// A fault-injecting TCP proxy for whole-process tests: it listens on a
// free port of 127.0.0.1, connects each accepted connection to a camera on
// 127.0.0.1, forwards the recorder's bytes to the camera untouched, and
// reads the camera's side with the RTSP stream parser, so that it can
// misbehave at a chosen answer or a chosen interleaved RTP packet:
// garbage in the stream, a cut-off frame, a closed connection, RTP
// timestamps that jump back, NAL units over the recorder's limits.
//
// Video RTP packets are told from the rest by their payload type (dynamic,
// 96 and up) on an even channel; they are counted from 1 on each
// connection. Packets the proxy adds on the video channel get sequence
// numbers of their own and the camera's later packets are renumbered after
// them, so an added unit is never seen as a gap.
//
// Unless the script relays UDP, the media comes interleaved on the
// proxied connection: a SETUP asking for UDP is answered 461 (Unsupported
// Transport) by the proxy itself, and the recorder then sets up TCP as it
// does with any camera without UDP.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace faults {

enum class Fault {
  kNone,
  // Closes both sides right after forwarding the camera's n-th answer
  // (close_after_response) or before the video packet at_packet.
  kClose,
  // `size` bytes that are neither a message nor a frame ('$'), before the
  // video packet at_packet.
  kGarbageBytes,
  // An interleaved frame of `size` random bytes on the video RTP channel or
  // on the channel after it (RTCP), before the video packet at_packet.
  kGarbageRtp,
  kGarbageRtcp,
  // The frame of the video packet at_packet: its header and half its data,
  // then the connection is closed.
  kTruncateThenClose,
  // The same frame cut to half its data with its length left as it was;
  // the camera's next frames follow as they come.
  kTruncateThenGoOn,
  // From the first access unit that starts at or after the video packet
  // at_packet on, RTP timestamps of video packets are `size` ticks
  // (90 kHz) lower.
  kTimestampJumpBack,
  // The same, `size` ticks higher.
  kTimestampJumpForward,
  // After the access unit that ends at or after the video packet
  // at_packet: a non-IDR slice of `size` bytes in FU-A fragments, as an
  // access unit of its own with the timestamp of the one before.
  kOversizedUnit,
  // After that access unit: an access unit of `size` filler NAL units
  // (type 12), one single-unit packet each, the last with the marker bit.
  kManyUnits,
  // A hostile camera, from the video packet at_packet on: before every
  // video packet `size` OPTIONS requests of its own and one RTP packet of
  // a payload type the description does not list (99), while it reads
  // what the recorder sends at 10 KB/s (512 bytes every 50 ms) and
  // swallows the answers to its requests.
  kRequestFlood,
};

struct Script {
  // 0: never. With Fault::kClose only; otherwise answers pass untouched.
  int close_after_response = 0;
  Fault fault = Fault::kNone;
  int at_packet = 1;
  // 0: once; else the fault (garbage frames, oversized or many units)
  // comes again every that many video packets.
  int repeat_every = 0;
  size_t size = 0;
  uint32_t seed = 1;
  // Media over UDP, when the recorder asks for it: the proxy relays the
  // datagrams through ports of its own (rewriting client_port and
  // server_port of the SETUP exchange), and kGarbageRtp / kGarbageRtcp put
  // a datagram of `size` random bytes on the video RTP or RTCP port, from
  // the port the recorder knows as the camera's. Without it a SETUP for
  // UDP is answered 461.
  bool udp = false;
};

class Proxy {
 public:
  // Listens on 127.0.0.1:0 and forwards to 127.0.0.1:camera_port.
  Proxy(int camera_port, Script script);
  // Closes the listener and every connection.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Times the fault has been applied, over all connections.
  int faults_done() const { return faults_done_.load(); }

 private:
  void Accept();
  void Serve(int client, int camera);

  Script script_;
  int camera_port_;
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::atomic<int> faults_done_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace faults
