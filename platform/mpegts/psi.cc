/*
 * Builds the PAT and PMT sections and wraps a section into one transport packet. Both builders run
 * the same steps: StartSection writes the first 8 bytes with a length placeholder, the table's own
 * fields are appended, and Finish patches the length and adds the CRC, so nothing may be appended
 * after Finish.
 */
#include "platform/mpegts/psi.h"

#include <algorithm>

#include "platform/mpegts/crc32.h"

namespace mpegts {
namespace {

void Put16(h264::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Fills in section_length and appends the CRC once the body is complete.
void Finish(h264::Bytes& section) {
  // Leaves out the 3 bytes up to and including the length field and adds the 4 CRC bytes still to
  // come. The PAT has 12 bytes here, giving 12 - 3 + 4 = 13.
  size_t length = section.size() - 3 + 4;
  section[1] = static_cast<uint8_t>(0xB0 | ((length >> 8) & 0x0F));
  section[2] = static_cast<uint8_t>(length);
  // The CRC covers the length bytes, so they must be final by now.
  uint32_t crc = Crc32(section);
  for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<uint8_t>(crc >> shift));
}

// table_id, the section_length placeholder, the table id extension and
// the version byte 0xC1 (reserved 11, version 0, current_next 1), then
// section_number and last_section_number 0.
h264::Bytes StartSection(uint8_t table_id, uint16_t id_extension) {
  h264::Bytes section = {table_id, 0xB0, 0x00};
  Put16(section, id_extension);
  section.insert(section.end(), {0xC1, 0x00, 0x00});
  return section;
}

}  // namespace

h264::Bytes PATSection() {
  h264::Bytes section = StartSection(0x00, /*transport_stream_id=*/0);
  Put16(section, kProgramNumber);
  Put16(section, 0xE000 | kPMTPID);
  Finish(section);
  return section;
}

h264::Bytes PMTSection(uint16_t pcr_pid, std::span<const ElementaryStream> streams) {
  h264::Bytes section = StartSection(0x02, kProgramNumber);
  Put16(section, static_cast<uint16_t>(0xE000 | (pcr_pid & 0x1FFF)));
  Put16(section, 0xF000);  // program_info_length 0
  // Entries beyond kMaxStreams are dropped. 33 streams make 12 + 165 + 4 = 181 bytes, while 34
  // would make 186 and exceed the 183 available.
  for (const ElementaryStream& es : streams.first(std::min(streams.size(), kMaxStreams))) {
    section.push_back(es.stream_type);
    Put16(section, static_cast<uint16_t>(0xE000 | (es.pid & 0x1FFF)));
    Put16(section, 0xF000);  // ES_info_length 0
  }
  Finish(section);
  return section;
}

void BuildSectionPacket(uint16_t pid, h264::ByteView section, uint8_t continuity_counter,
                        std::span<uint8_t, kPacketSize> out) {
  WritePacketHeader(out.data(), pid, /*payload_unit_start=*/true, /*with_adaptation_field=*/false, continuity_counter);
  out[kHeaderSize] = 0x00;  // pointer_field
  size_t n = std::min(section.size(), kMaxPayload - 1);
  std::copy_n(section.begin(), n, out.begin() + kHeaderSize + 1);
  std::fill(out.begin() + kHeaderSize + 1 + n, out.end(), 0xFF);
}

}  // namespace mpegts
