// Session descriptions from a camera's DESCRIBE answer, with the
// classification of their formats into H.264 and G.711.
//
// Input: the description text.
//
// Invariants, for every format of every media:
//  - at most one kind is set;
//  - H.264: rtpmap H264 (any letter case) with clock rate 90000, on a
//    dynamic payload type (96-127) or on 35; the record carries the
//    format's payload type, a packetization mode of at least 0, and
//    parameter sets that start with an SPS header when present;
//  - G.711: payload type 0 is mu-law and 8 A-law, at 8000 Hz with one
//    channel; any other payload type is named PCMA (A-law), or PCMU on a
//    dynamic payload type (mu-law), with the rtpmap clock rate and channel
//    count (1 when the rtpmap gives none);
//  - and the other way round: a format that meets a rule has its kind,
//    unless its parameters did not parse and a note says it was skipped;
//    the first format that meets the H.264 rule always has it, since it
//    is the one recorded;
//  - at most kMaxMedias media, kMaxFormats formats per media and
//    kMaxSkippedNotes notes, the notes filled before any is only counted;
//  - track selection finds the first media holding a format of a kind,
//    and that media's first such format, or "media H264 not found" /
//    "media G711 not found".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/media/tracks.h"
#include "platform/h264/nalu.h"
#include "platform/sdp/sdp.h"

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Dynamic(int pt) { return pt >= 96 && pt <= 127; }

// Whether a note tells that the format of payload type pt was skipped.
bool SkippedFormat(const sdp::SessionDescription& desc, int pt) {
  if (desc.skipped_more > 0) return true;
  const std::string mark = "payload type " + std::to_string(pt) + ":";
  for (const std::string& note : desc.skipped) {
    if (note.rfind("format skipped: ", 0) == 0 && note.find(mark) != std::string::npos) return true;
  }
  return false;
}

void CheckFormat(const sdp::SessionDescription& desc, const sdp::Format& f, bool& h264_seen) {
  const int pt = f.payload_type;
  KV_FUZZ_CHECK(pt <= 127);
  KV_FUZZ_CHECK_MSG(!(f.h264 && f.g711), "format " + std::to_string(pt) + " is both H.264 and G.711");

  const bool h264_rule = EqualFold(f.encoding_name, "H264") && f.clock_rate == 90000 && (Dynamic(pt) || pt == 35);
  if (f.h264) {
    KV_FUZZ_CHECK_MSG(h264_rule, "H.264 format " + std::to_string(pt) + " named " + f.encoding_name + "/" +
                                     std::to_string(f.clock_rate));
    KV_FUZZ_CHECK(f.h264->payload_type == pt);
    KV_FUZZ_CHECK(f.h264->packetization_mode >= 0);
    if (!f.h264->sps.empty()) KV_FUZZ_CHECK(h264::TypeOf(f.h264->sps) == h264::NalType::kSPS);
  } else if (Dynamic(pt) || pt == 35) {
    // A static type other than 35 gets its RFC 3551 name without an
    // rtpmap, so only these carry a name the description wrote.
    KV_FUZZ_CHECK_MSG(!h264_rule || (h264_seen && SkippedFormat(desc, pt)),
                      "format " + std::to_string(pt) + " H264/90000 is not H.264");
  }
  if (f.h264) h264_seen = true;

  const bool pcma = EqualFold(f.encoding_name, "PCMA");
  const bool pcmu = EqualFold(f.encoding_name, "PCMU");
  if (f.g711) {
    const auto& g = *f.g711;
    KV_FUZZ_CHECK(g.payload_type == pt);
    if (pt == 0 || pt == 8) {
      KV_FUZZ_CHECK(g.mulaw == (pt == 0));
      KV_FUZZ_CHECK(g.sample_rate == 8000 && g.channel_count == 1);
    } else {
      KV_FUZZ_CHECK_MSG(pcma || (pcmu && Dynamic(pt)),
                        "G.711 format " + std::to_string(pt) + " named " + f.encoding_name);
      KV_FUZZ_CHECK(g.mulaw == pcmu);
      KV_FUZZ_CHECK(static_cast<uint32_t>(g.sample_rate) == f.clock_rate);
      if (f.encoding_parameters.empty()) {
        KV_FUZZ_CHECK(g.channel_count == 1);
      } else {
        KV_FUZZ_CHECK(std::to_string(g.channel_count) == f.encoding_parameters ||
                      std::stoul(f.encoding_parameters) == static_cast<unsigned long>(g.channel_count));
      }
      KV_FUZZ_CHECK(g.channel_count >= 0);
    }
  } else {
    KV_FUZZ_CHECK_MSG(pt != 0 && pt != 8, "static G.711 format " + std::to_string(pt) + " not classified");
    if (Dynamic(pt)) {
      KV_FUZZ_CHECK_MSG((!pcma && !pcmu) || SkippedFormat(desc, pt),
                        "format " + std::to_string(pt) + " " + f.encoding_name);
    }
  }
}

// The first format of a kind in description order, as track selection
// must find it.
template <typename Has>
void CheckTrack(const sdp::SessionDescription& desc, const media::TrackResult& track, Has has,
                std::string_view not_found) {
  const sdp::Media* media = nullptr;
  const sdp::Format* format = nullptr;
  for (const sdp::Media& m : desc.medias) {
    for (const sdp::Format& f : m.formats) {
      if (has(f)) {
        format = &f;
        break;
      }
    }
    if (format != nullptr) {
      media = &m;
      break;
    }
  }
  if (format == nullptr) {
    KV_FUZZ_CHECK(track.err && track.err.Text() == not_found);
    KV_FUZZ_CHECK(track.format == nullptr && track.media == nullptr);
  } else {
    KV_FUZZ_CHECK(!track.err);
    KV_FUZZ_CHECK_MSG(track.format == format && track.media == media, "selected another track");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [desc, err] = sdp::Parse(text);
  if (err) {
    KV_FUZZ_CHECK(!err.Text().empty());
    return 0;
  }
  KV_FUZZ_CHECK(desc.medias.size() <= sdp::kMaxMedias);
  KV_FUZZ_CHECK(desc.skipped.size() <= sdp::kMaxSkippedNotes);
  if (desc.skipped_more > 0) KV_FUZZ_CHECK(desc.skipped.size() == sdp::kMaxSkippedNotes);
  for (const std::string& note : desc.skipped) KV_FUZZ_CHECK(note.find(" skipped: ") != std::string::npos);
  bool h264_seen = false;
  for (const sdp::Media& m : desc.medias) {
    KV_FUZZ_CHECK(!m.formats.empty());
    KV_FUZZ_CHECK(m.formats.size() <= sdp::kMaxFormats);
    for (const sdp::Format& f : m.formats) {
      CheckFormat(desc, f, h264_seen);
      KV_FUZZ_CHECK(m.FindFormat(f.payload_type) != nullptr);
      (void)f.FmtpParameter("profile-level-id");
    }
    if (!m.control.empty()) KV_FUZZ_CHECK(m.FindAttribute("control") != nullptr);
  }
  if (!desc.control.empty()) KV_FUZZ_CHECK(desc.FindAttribute("control") != nullptr);
  CheckTrack(
      desc, media::CheckH264Format(desc), [](const sdp::Format& f) { return f.h264.has_value(); },
      "media H264 not found");
  CheckTrack(
      desc, media::CheckG711Format(desc), [](const sdp::Format& f) { return f.g711.has_value(); },
      "media G711 not found");
  return 0;
}
