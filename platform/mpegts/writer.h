#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"
#include "platform/mpegts/buffered_writer.h"
#include "platform/mpegts/pes_header.h"
#include "platform/mpegts/psi.h"
#include "platform/mpegts/ts_packet.h"

namespace mpegts {

enum class Codec : uint8_t { kH264 };

// An elementary stream of the program. PID 0 lets the writer assign one.
struct Track {
  uint16_t pid = 0;
  Codec codec = Codec::kH264;
};

// An MPEG-TS multiplexer (ISO/IEC 13818-1) for one program, writing
// 188-byte packets into a BufferedWriter:
//
//  - Each access unit is one PES packet (stream_id 0xE0, no length, PTS and
//    the DTS when it differs) whose payload is the Annex B byte stream with
//    4-byte start codes, led by the delimiter 09 F0 unless the first unit
//    is one already.
//  - The track of the first access unit is the PCR track. Its access unit
//    carries a PCR, (DTS - 9000) mod 2^33, when it holds an IDR slice and
//    otherwise on every third access unit, counted afresh after each IDR.
//  - PAT and PMT go out before the first access unit, before each IDR
//    access unit of the PCR track and before the 40th access unit after the
//    last one that had them.
//  - The last packet of an access unit is filled up with adaptation field
//    stuffing; continuity counters run per PID, from 0 or from where the
//    writer of the segment before left them (ContinueFrom).
//
// Writing an access unit allocates nothing and copies each byte of it once,
// into the buffer.
class Writer {
 public:
  // The most tracks of one writer, so that the PMT fits into one packet.
  static constexpr size_t kMaxTracks = kMaxStreams;

  // Creating writes nothing. Tracks whose PID is 0 get the next free PID
  // from 0x0100 on; tracks beyond kMaxTracks are left out. out must outlive
  // the writer.
  Writer(BufferedWriter* out, std::span<const Track> tracks);

  // The tracks with the PIDs they were given.
  const std::vector<Track>& tracks() const { return tracks_; }

  // The continuity_counter each PID's next packet would carry.
  struct Continuity {
    uint8_t pat = 0;
    uint8_t pmt = 0;
    std::array<uint8_t, kMaxTracks> tracks{};  // in the order of tracks()
  };
  Continuity continuity() const;
  // Goes on with the counters where another writer of the same tracks left
  // them. A player reading one segment after the other then sees every PID
  // run on across the cut instead of a jump back to 0 that it reports as a
  // lost packet; a reader of one segment alone takes whatever its first
  // packet of a PID carries. Before the first write only.
  void ContinueFrom(const Continuity& c);

  // Writes one H.264 access unit of track (matched by PID): its NAL units
  // without start codes, a non-empty list of non-empty units. pts and dts
  // in 90 kHz units. Returns the buffer's error, or an error for input it
  // cannot write, in which case nothing is written.
  base::Error WriteH264(const Track& track, int64_t pts, int64_t dts, h264::AccessUnitView au);

 private:
  base::Error WriteTables();

  BufferedWriter* out_;
  std::vector<Track> tracks_;
  std::array<uint8_t, kMaxTracks> counters_{};  // continuity_counter of each track
  uint8_t pat_counter_ = 0;
  uint8_t pmt_counter_ = 0;
  int pcr_track_ = -1;
  int pcr_countdown_ = 0;
  int table_count_ = 40;

  std::array<uint8_t, kPacketSize> pat_packet_{};
  std::array<uint8_t, kPacketSize> pmt_packet_{};
  // PES header and delimiter, the first bytes of every PES payload.
  std::array<uint8_t, kMaxPESHeaderSize + 6> head_{};
  // Header and adaptation field of the packet being cut.
  std::array<uint8_t, kPacketSize> packet_{};
};

}  // namespace mpegts
