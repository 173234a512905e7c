/*
 * Cuts each access unit into 188-byte transport packets in one pass. WriteH264 checks the input,
 * builds the PES header, settles the PCR and table schedule, then loops: packet header and
 * adaptation field are assembled in packet_, while PayloadCursor hands the payload from the
 * caller's units to the BufferedWriter. The constructor makes the PAT packet, the first access
 * unit fixes the PCR track and makes the PMT packet, and WriteTables sends both with current
 * counters.
 */
#include "platform/mpegts/writer.h"

#include <algorithm>
#include <cstring>

#include "platform/mpegts/adaptation_field.h"

namespace mpegts {
namespace {

constexpr uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};
// nal_unit_type 9 with primary_pic_type 7 (any slice type) and the
// trailing bits.
constexpr uint8_t kStartCodeAndDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
constexpr uint16_t kFirstPID = 0x0100;
constexpr int kTablePeriod = 40;
constexpr int kPCRPeriod = 3;

uint8_t StreamType(Codec codec) {
  switch (codec) {
    case Codec::kH264:
      return kStreamTypeH264;
  }
  return kStreamTypeH264;
}

// Walks the bytes of one PES packet without joining them: the head (PES
// header and delimiter), then for each unit a start code and the unit.
// Segment 0 is the head, 2i+1 the start code of unit i, 2i+2 unit i.
class PayloadCursor {
 public:
  PayloadCursor(h264::ByteView head, h264::AccessUnitView units) : head_(head), units_(units) {}

  // Writes the next n bytes; n is at most what is left.
  base::Error Emit(BufferedWriter* out, size_t n) {
    while (n > 0) {
      h264::ByteView segment = Segment();
      // A write stops at the end of a segment, so a packet whose payload spans several units takes
      // several turns.
      size_t take = std::min(n, segment.size() - offset_);
      if (auto err = out->Write(segment.subspan(offset_, take)); err) return err;
      offset_ += take;
      n -= take;
      // Moving on as soon as a segment is used up keeps offset_ below the segment's size.
      // WriteH264 rejects empty units, so each turn takes at least one byte and the loop ends.
      if (offset_ == segment.size()) {
        ++segment_;
        offset_ = 0;
      }
    }
    return {};
  }

 private:
  h264::ByteView Segment() const {
    if (segment_ == 0) return head_;
    size_t i = (segment_ - 1) / 2;
    return (segment_ - 1) % 2 == 0 ? h264::ByteView(kStartCode) : units_[i];
  }

  h264::ByteView head_;
  h264::AccessUnitView units_;
  size_t segment_ = 0;
  size_t offset_ = 0;
};

}  // namespace

Writer::Writer(BufferedWriter* out, std::span<const Track> tracks)
    : out_(out), tracks_(tracks.begin(), tracks.begin() + std::min(tracks.size(), kMaxTracks)) {
  uint16_t next = kFirstPID;
  for (Track& track : tracks_) {
    if (track.pid != 0) continue;
    // Looks at the whole list, so a PID the caller set on a later track is skipped too: PIDs 0,
    // 0x0100, 0 become 0x0101, 0x0100, 0x0102.
    auto used = [&](uint16_t pid) {
      return pid == kPATPID || pid == kPMTPID ||
             std::any_of(tracks_.begin(), tracks_.end(), [pid](const Track& t) { return t.pid == pid; });
    };
    while (used(next)) ++next;
    track.pid = next++;
  }
  h264::Bytes pat = PATSection();
  BuildSectionPacket(kPATPID, pat, 0, pat_packet_);
}

Writer::Continuity Writer::continuity() const {
  return Continuity{.pat = pat_counter_, .pmt = pmt_counter_, .tracks = counters_};
}

void Writer::ContinueFrom(const Continuity& c) {
  pat_counter_ = c.pat & 0x0F;
  pmt_counter_ = c.pmt & 0x0F;
  for (size_t i = 0; i < counters_.size(); ++i) counters_[i] = c.tracks[i] & 0x0F;
}

base::Error Writer::WriteTables() {
  // Only the counter byte of the prepared packet changes; 0x10 marks it as payload only. The
  // section's CRC does not cover the packet header, so it stays valid.
  pat_packet_[3] = static_cast<uint8_t>(0x10 | pat_counter_);
  pmt_packet_[3] = static_cast<uint8_t>(0x10 | pmt_counter_);
  pat_counter_ = (pat_counter_ + 1) & 0x0F;
  pmt_counter_ = (pmt_counter_ + 1) & 0x0F;
  if (auto err = out_->Write(pat_packet_); err) return err;
  return out_->Write(pmt_packet_);
}

base::Error Writer::WriteH264(const Track& track, int64_t pts, int64_t dts, h264::AccessUnitView au) {
  auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](const Track& t) { return t.pid == track.pid; });
  if (track.pid == 0 || it == tracks_.end()) return base::Error::Format("no track with PID {:#06x}", track.pid);
  const int index = static_cast<int>(it - tracks_.begin());
  if (au.empty() || au[0].empty()) return base::Error::New("empty access unit");

  bool random_access = false;
  size_t units_size = 0;
  for (h264::NalView nalu : au) {
    // All units are checked before any counter, schedule or output changes, so a rejected access
    // unit leaves the stream as it was.
    if (nalu.empty()) return base::Error::New("empty NAL unit in access unit");
    if (h264::TypeOf(nalu) == h264::NalType::kIDR) random_access = true;
    units_size += sizeof kStartCode + nalu.size();
  }

  size_t head_size =
      WritePESHeader(std::span<uint8_t, kMaxPESHeaderSize>(head_.data(), kMaxPESHeaderSize), kStreamIDVideo, pts, dts);
  if (au[0][0] != 0x09) {
    std::memcpy(head_.data() + head_size, kStartCodeAndDelimiter, sizeof kStartCodeAndDelimiter);
    head_size += sizeof kStartCodeAndDelimiter;
  }

  // The PMT names the PCR PID, which is known only once the first access unit arrives, so its
  // packet is built here and not in the constructor. This must come before WriteTables.
  if (pcr_track_ < 0) {
    pcr_track_ = index;
    std::array<ElementaryStream, kMaxStreams> streams;
    for (size_t i = 0; i < tracks_.size(); ++i) streams[i] = {StreamType(tracks_[i].codec), tracks_[i].pid};
    h264::Bytes pmt = PMTSection(tracks_[index].pid, std::span(streams.data(), tracks_.size()));
    BuildSectionPacket(kPMTPID, pmt, 0, pmt_packet_);
  }
  const bool on_pcr_track = index == pcr_track_;

  AdaptationField first_field;
  first_field.random_access = random_access;
  if (on_pcr_track) {
    // After a PCR the countdown is set to 3 and drops to 2 at once; the next two access units take
    // it to 0, and the third carries a PCR again.
    if (random_access || pcr_countdown_ == 0) {
      first_field.has_pcr = true;
      first_field.pcr_base = PCRBase(dts);
      pcr_countdown_ = kPCRPeriod;
    }
    --pcr_countdown_;
  }

  // table_count_ starts at 40, so the first access unit is always preceded by the tables, whatever
  // its type or track.
  ++table_count_;
  if ((random_access && on_pcr_track) || table_count_ >= kTablePeriod) {
    table_count_ = 0;
    if (auto err = WriteTables(); err) return err;
  }

  const uint16_t pid = tracks_[index].pid;
  uint8_t& counter = counters_[static_cast<size_t>(index)];
  PayloadCursor cursor(h264::ByteView(head_.data(), head_size), au);
  // Must equal the total size of the segments the cursor walks, or it would run past the last
  // unit. A 14-byte PES header, the 6-byte delimiter and one 100-byte unit give 14 + 6 + 4 + 100 =
  // 124.
  size_t remaining = head_size + units_size;
  bool first = true;
  while (remaining > 0) {
    AdaptationField field = first ? first_field : AdaptationField{};
    size_t capacity = kMaxPayload - AdaptationFieldSize(field);
    size_t n = std::min(capacity, remaining);
    // Above zero only when the rest does not fill the packet. With 124 bytes left and a field of
    // size 0, 184 - 124 = 60 bytes of stuffing make 4 + 60 + 124 = 188.
    size_t stuffing = capacity - n;
    size_t field_size = AdaptationFieldSize(field) + stuffing;
    WritePacketHeader(packet_.data(), pid, first, field_size > 0, counter);
    counter = (counter + 1) & 0x0F;
    WriteAdaptationField(packet_.data() + kHeaderSize, field, stuffing);
    if (auto err = out_->Write(h264::ByteView(packet_.data(), kHeaderSize + field_size)); err) return err;
    if (auto err = cursor.Emit(out_, n); err) return err;
    remaining -= n;
    first = false;
  }
  return {};
}

}  // namespace mpegts
