#pragma once

#include "platform/base/error.h"
#include "platform/h264/nalu.h"

// The encoder library's function table (vo-aacenc's voAudio.h).
struct VO_AUDIO_CODECAPI;

namespace converter {

struct AACResult {
  h264::Bytes aac;  // ADTS frames back to back; empty after an error
  base::Error err;
};

// Converts one batch of G.711 codes (one per byte, 8000 Hz mono, in time
// order) to AAC-LC in ADTS framing: mu-law when mulaw is true, A-law
// otherwise. Each call encodes with an encoder of its own, so calls from
// any number of threads are independent. Every whole 1024 samples give one
// ADTS frame (7-byte header without CRC); samples after the last whole
// frame are dropped, not carried into the next call. Fewer than 1024
// samples give no bytes and no error.
//
// Errors: "error creating encoder: aac: <reason>" and
// "error encoding: aac: <reason>", the reason being the library's result
// code in words ("out of memory", "invalid argument", ...).
AACResult ConvertG711ToAAC(h264::ByteView g711Samples, bool mulaw);

// Replaces the library's function table for the calls that start after
// it; nullptr restores the library's own. For tests that make a library
// operation fail.
void SetAACEncoderAPIForTesting(const VO_AUDIO_CODECAPI* api);

}  // namespace converter
