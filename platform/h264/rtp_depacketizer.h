#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"
#include "platform/rtp/packet.h"

namespace h264 {

// "need more packets": the packet was taken in and the access unit is not
// complete yet. Compared with base::Is.
extern const base::Error kErrNeedMorePackets;
// "received a non-starting fragment without any previous starting
// fragment": an FU-A continuation with no start of its unit before it (the
// first packets after joining a stream). The packet is dropped. Compared
// with base::Is.
extern const base::Error kErrNonStartingFragment;

// Takes H.264 NAL units out of RTP packets (RFC 6184) in packetization
// modes 0 and 1: single NAL unit packets (types 1-23), STAP-A (24) and
// FU-A (28). Packets are fed one at a time in sequence order; the packet
// with the marker bit completes an access unit. A single NAL unit packet
// that holds several units behind Annex-B start codes, as some cameras
// send, gives each of them.
//
// Limits: 25 NAL units per access unit, 8388608 bytes per NAL unit and per
// access unit.
//
// What an error costs:
//  - over a limit of the access unit (more than 25 units, more than
//    8388608 bytes): the whole access unit in progress is discarded, its
//    remaining packets up to the marker included;
//  - any other error (malformed or unsupported packet, a packet missing
//    inside a fragmented unit, a NAL unit over its size limit): only the
//    packet and the fragmented unit in progress are lost; the NAL units
//    already collected are delivered with the access unit when its last
//    packet arrives. When the failing packet itself carries the marker bit,
//    those units are delivered at once, without an error.
//
// State, one of these after every call:
//  - kNew: no packet seen yet;
//  - kCollecting: between the NAL units of an access unit;
//  - kFragment: inside an FU-A unit;
//  - kFragmentLost: the rest of a broken FU-A unit is skipped, up to its end
//    fragment or the next unit;
//  - kDiscarding: the access unit went over a limit; its packets are skipped
//    up to the marker.
//
// Memory: a decoder keeps room for an access unit of kOwnRoom bytes, enough
// for all but the IDR pictures of most cameras. A larger access unit is
// assembled in a buffer borrowed from its thread's pool, the first part
// copied over once, and the buffer goes back to the pool when the access
// unit has been handed on (Release, or the next Decode): the cameras of a
// thread share the room of their large pictures, which seldom arrive at
// the same moment, instead of each keeping its own. The pool keeps up to
// kPoolBuffers buffers per thread, each with the room of the largest
// access unit it held; what a thread needs beyond that at one moment is
// allocated and freed again. Once the buffers have grown nothing is
// allocated per packet. Each payload byte is copied once, into the access
// unit, and at most kOwnRoom bytes of an access unit once more. Not
// thread-safe: one receive loop feeds it; a decoder may move to another
// thread, its borrowed buffer then goes back to that thread's pool.
class RTPDecoder {
 public:
  static constexpr size_t kMaxNALUnits = 25;
  static constexpr size_t kMaxSize = 8388608;  // bytes of a NAL unit, and of an access unit
  static constexpr size_t kOwnRoom = 64 * 1024;
  static constexpr size_t kPoolBuffers = 4;

  enum class State { kNew, kCollecting, kFragment, kFragmentLost, kDiscarding };

  struct CreateResult {
    std::unique_ptr<RTPDecoder> decoder;
    base::Error err;
  };
  // packetization_mode from the format (0 when absent); 2 and above
  // (interleaved mode) are refused with "packetization-mode 2 is not
  // supported" naming the mode.
  static CreateResult Create(int packetization_mode);

  struct Result {
    // The NAL units of the completed access unit, without start codes; valid
    // until the next call. Empty with every error.
    AccessUnitView au;
    base::Error err;
  };

  // One packet: its payload, marker bit and sequence number (to see a
  // packet missing inside a fragmented unit). Returns the access unit when
  // the marker completes it, else kErrNeedMorePackets,
  // kErrNonStartingFragment or another error.
  Result Decode(ByteView payload, bool marker, uint16_t sequence_number);
  Result Decode(const rtp::Packet& packet) { return Decode(packet.payload, packet.marker, packet.sequence_number); }

  // Ends the views of the access unit the last call handed out now rather
  // than at the next call, so that a borrowed buffer is back in the pool
  // while the camera waits for its next packet. Does nothing otherwise.
  void Release();

  State state() const { return state_; }

  // Buffers in the calling thread's pool.
  static size_t PooledBuffers();

  ~RTPDecoder();
  RTPDecoder(const RTPDecoder&) = delete;
  RTPDecoder& operator=(const RTPDecoder&) = delete;

 private:
  RTPDecoder();

  struct Unit {
    size_t offset;
    size_t size;
  };

  Result Finish(const base::Error& err, bool marker);
  base::Error AddUnit(ByteView nalu);
  base::Error DecodeSingle(ByteView payload);
  base::Error LimitReached(const base::Error& err);
  base::Error DecodeSTAPA(ByteView payload);
  base::Error DecodeFUA(ByteView payload, bool gap);
  void DropFragment();
  void DropAccessUnit();
  // Room in data_ for more bytes: the decoder's own up to kOwnRoom, then a
  // borrowed buffer.
  void MakeRoom(size_t more);

  State state_ = State::kNew;
  uint16_t next_sequence_ = 0;
  bool delivered_ = false;  // the previous call handed out the access unit
  Bytes data_;              // the units of the access unit, back to back
  Bytes own_;               // the decoder's own room while data_ is borrowed
  bool borrowed_ = false;
  std::array<Unit, kMaxNALUnits> units_{};
  size_t unit_count_ = 0;
  size_t fragment_offset_ = 0;  // where the open FU-A unit starts in data_
  std::array<NalView, kMaxNALUnits> views_{};
};

}  // namespace h264
