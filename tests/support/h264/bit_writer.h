#pragma once

// Hand-made H.264 units for tests: a bit writer with the descriptors of
// ITU-T H.264 7.2, and writers for the SPS, PPS and slice header fields
// that the parsers read, so that tests can build any value, valid or not.

#include <cstdint>

#include "platform/h264/nalu.h"
#include "platform/h264/pps.h"
#include "platform/h264/slice_header.h"
#include "platform/h264/sps.h"

namespace testsupport {

class BitWriter {
 public:
  void PutBits(int n, uint64_t value);  // u(n), n <= 64
  void PutFlag(bool value) { PutBits(1, value ? 1 : 0); }
  void PutUE(uint64_t value);  // ue(v), any value below 2^63
  void PutSE(int64_t value);   // se(v)
  // rbsp_trailing_bits(): a one, then zeros up to the byte boundary.
  void PutTrailingBits();
  // The bytes so far, the last one padded with zeros.
  h264::Bytes Take();

 private:
  h264::Bytes bytes_;
  int bits_in_last_ = 8;
};

// Inserts emulation_prevention_three_byte wherever the RBSP holds 00 00
// followed by 00..03, as an encoder does (7.4.1).
h264::Bytes AddEmulationPrevention(h264::ByteView rbsp);

// NAL units written from the structures the parsers fill. The SPS writer
// writes every field of sps as given (the derived width and height are
// not used; the crop offsets are); with sps.vui_parameters_present_flag it
// writes a VUI with the timing and bitstream restriction of sps.vui.
h264::Bytes MakeSPS(const h264::SPS& sps);
h264::Bytes MakePPS(const h264::PPS& pps);
// nal_unit_type and nal_ref_idc come from header; the fields after the
// picture order count are left out (a parser of the prefix does not miss
// them); the RBSP ends with trailing bits.
h264::Bytes MakeSlice(const h264::SliceHeader& header, const h264::SPS& sps, const h264::PPS& pps);

}  // namespace testsupport
