/*
 * Checks the SDP parser by parsing short texts and camera files and comparing the outcome with
 * literal strings. Summary() flattens a parsed description to one session line plus one line per
 * media, so most tests compare a single string instead of walking the structure. Two parameterized
 * suites cover whole files and single media sections; the plain tests cover exact bytes, parameter
 * lookup, limits and failures. Failures come in two strengths: an error from sdp::Parse that
 * refuses the whole text, and a note in desc.skipped that leaves the rest usable.
 */
#include "platform/sdp/sdp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/support.h"

namespace {

// One line per media: what the client and the session act on.
std::string Summary(const sdp::SessionDescription& desc) {
  // The session line is written even when there is no control value, so an expected text then
  // starts with "control=" and a line break.
  std::string out = fmt::format("control={}\n", desc.control);
  for (const sdp::Media& m : desc.medias) {
    out += fmt::format("{} {} control={}:", m.type, m.protocol, m.control);
    for (const sdp::Format& f : m.formats) {
      // Printed for every format, classified or not. A dynamic type without an rtpmap has no name
      // and rate 0, which gives " 96 /0".
      out += fmt::format(" {} {}/{}", f.payload_type, f.encoding_name, f.clock_rate);
      // This is the raw text after the clock rate, so a channel field that is not a number still
      // shows, as in "PCMA/8000/two".
      if (!f.encoding_parameters.empty()) out += "/" + f.encoding_parameters;
      // h264 and g711 are set only on formats the parser recognized as such, so a missing suffix
      // in an expected text asserts that the format was not classified. Only the sizes of the
      // parameter sets are shown; ParameterSetsDecodedExactly compares the bytes.
      if (f.h264) {
        out += fmt::format(" h264(mode={} sps={} pps={})", f.h264->packetization_mode, f.h264->sps.size(),
                           f.h264->pps.size());
      }
      if (f.g711) {
        // Rate and channels come from the g711 value, not from the rtpmap printed before it, and
        // the two can differ: " 0 PCMU/16000/2 g711(mu 8000x1)".
        out += fmt::format(" g711({} {}x{})", f.g711->mulaw ? "mu" : "A", f.g711->sample_rate, f.g711->channel_count);
      }
    }
    // Ends each media line, the last one included; FormatKindTest relies on that when it removes
    // the final character.
    out += "\n";
  }
  return out;
}

std::string ReadTestdata(const std::string& name) {
  return testsupport::ReadFile(testsupport::SourceDir() / "tests/platform/sdp/testdata" / name);
}

// A file name in the testdata directory and the exact Summary() text expected from it.
struct CameraCase {
  std::string file;
  std::string summary;
};
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// CameraCase. It makes a failing case show its file name rather than the bytes of the struct.
void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.file; }

class CameraSDPTest : public testing::TestWithParam<CameraCase> {};

TEST_P(CameraSDPTest, ParsesWithEitherLineEnd) {
  const CameraCase& c = GetParam();
  std::string text = ReadTestdata(c.file);
  // A true err means the parse failed. ASSERT leaves the test at that point, so desc is compared
  // only after a successful parse.
  auto [desc, err] = sdp::Parse(text);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Summary(desc), c.summary);

  // The same description with the other line end gives the same result.
  std::string other;
  // A single CRLF anywhere decides the direction. With one present, every '\r' is dropped, so
  // "v=0\r\n" becomes "v=0\n"; otherwise a '\r' goes in front of each '\n'.
  if (text.find("\r\n") != std::string::npos) {
    for (char ch : text) {
      if (ch != '\r') other.push_back(ch);
    }
  } else {
    for (char ch : text) {
      if (ch == '\n') other.push_back('\r');
      other.push_back(ch);
    }
  }
  // The converted text is held against the same literal as the first parse, so both forms must
  // match the expectation and not merely each other.
  auto [again, err2] = sdp::Parse(other);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(Summary(again), c.summary);
}

// Medias and formats are expected in the order of the description: audio stays first in the second
// case, and types 8 and 0 keep their order in the fourth. A control value may itself contain '=',
// as in "stream=0", and is kept whole. In the last case the audio format stays listed with its
// unreadable channel text, but the UDP metadata media gives no line at all.
INSTANTIATE_TEST_SUITE_P(
    Cameras, CameraSDPTest,
    testing::Values(CameraCase{"channels_h264_pcmu.sdp",
                               "control=rtsp://192.0.2.10:554/Streaming/Channels/101/\n"
                               "video RTP/AVP control=rtsp://192.0.2.10:554/Streaming/Channels/101/trackID=1:"
                               " 96 H264/90000 h264(mode=1 sps=26 pps=6)\n"
                               "audio RTP/AVP control=rtsp://192.0.2.10:554/Streaming/Channels/101/trackID=2:"
                               " 0 PCMU/8000 g711(mu 8000x1)\n"},
                    CameraCase{"audio_first_lf.sdp",
                               "control=*\n"
                               "audio RTP/AVP control=track1: 97 pcmu/8000 g711(mu 8000x1)\n"
                               "video RTP/AVP control=track2: 98 h264/90000 h264(mode=1 sps=25 pps=5)\n"},
                    CameraCase{"gstreamer_h264_pcma.sdp",
                               "control=rtsp://127.0.0.1:8554/test\n"
                               "video RTP/AVP control=stream=0: 96 H264/90000 h264(mode=1 sps=26 pps=6)\n"
                               "audio RTP/AVP control=stream=1: 97 PCMA/16000/2 g711(A 16000x2)\n"},
                    CameraCase{"metadata_two_laws.sdp",
                               "control=\n"
                               "video RTP/AVP control=video: 35 H264/90000 h264(mode=0 sps=0 pps=0)\n"
                               "audio RTP/AVP control=audio: 8 PCMA/8000 g711(A 8000x1) 0 PCMU/8000 g711(mu 8000x1)\n"
                               "application RTP/AVP control=metadata: 107 vnd.onvif.metadata/90000\n"},
                    // An audio rtpmap whose channel field is not a number, one
                    // without encoding, and metadata over plain UDP named by
                    // format: skipped, the video taken.
                    CameraCase{"unreadable_audio_and_metadata.sdp",
                               "control=*\n"
                               "video RTP/AVP control=trackID=1: 96 H264/90000 h264(mode=1 sps=0 pps=0)\n"
                               "audio RTP/AVP control=trackID=2: 97 MPEG4-GENERIC/16000/one\n"}));

TEST(SDPTest, ParameterSetsDecodedExactly) {
  auto [desc, err] = sdp::Parse(ReadTestdata("channels_h264_pcmu.sdp"));
  ASSERT_FALSE(err) << err.Text();
  // at() throws if the media or format is missing, which GoogleTest reports as a failure. The
  // dereference relies on the format having been classified as H.264.
  const sdp::H264Format& h = *desc.medias.at(0).formats.at(0).h264;
  EXPECT_EQ(h.payload_type, 96);
  // 26 bytes here and 6 below, the sizes the camera suite expects from the same file.
  const h264::Bytes sps = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00,
                           0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x19, 0x60};
  const h264::Bytes pps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
  EXPECT_EQ(h.sps, sps);
  EXPECT_EQ(h.pps, pps);
  // Unknown attributes are kept, in order, with their values.
  const sdp::Media& video = desc.medias[0];
  // FindAttribute returns a pointer that is null when the name is absent. ASSERT rather than
  // EXPECT stops the test before the next line would dereference it.
  ASSERT_NE(video.FindAttribute("x-dimensions"), nullptr);
  EXPECT_EQ(video.FindAttribute("x-dimensions")->value, "1280,720");
  ASSERT_NE(video.FindAttribute("recvonly"), nullptr);
  // has_value tells a bare flag such as "a=recvonly" from an attribute written with a colon and an
  // empty value.
  EXPECT_FALSE(video.FindAttribute("recvonly")->has_value);
  EXPECT_EQ(desc.medias[1].FindAttribute("appversion")->value, "1.0");
  // Comparing addresses checks that FindFormat points into the media's own formats vector and does
  // not hand out a copy. Such a pointer is valid only while that vector lives and is not
  // reallocated.
  EXPECT_EQ(video.FindFormat(96), &video.formats[0]);
  EXPECT_EQ(video.FindFormat(97), nullptr);
}

// One media, written as "m=" line and attributes; the formats' kinds as a
// summary.
struct KindCase {
  std::string name;
  // Lines from "m=" on, each with its line end; the test puts the "v=0" line in front.
  std::string media;
  std::string formats;  // Summary() of the one media, after the colon
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class FormatKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(FormatKindTest, Classified) {
  const KindCase& c = GetParam();
  // The parser demands "v=0" as the first line with content. No session control is given, which
  // the cut at the colon below depends on.
  auto [desc, err] = sdp::Parse("v=0\r\n" + c.media);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(desc.medias.size(), 1u);
  std::string summary = Summary(desc);
  // With an empty session control, the first colon is the one that closes "control=:" on the media
  // line. What remains starts with a blank, hence the leading blank in each expected text. A
  // session control holding a colon, such as a URL, would move the cut.
  summary = summary.substr(summary.find(':') + 1);
  // Drops the line break Summary() puts after the media.
  summary.pop_back();
  EXPECT_EQ(summary, c.formats);
}

// The cases pin down the classification rules. H.264 needs the name, in either case, and a clock
// rate of 90000; types 35 and 96 are accepted, 34 is not. PCMA counts on type 3 too, while PCMU
// there does not. Types 0 and 8 are G.711 even without an rtpmap, and an rtpmap on type 0 changes
// the printed name and rate but not the 8000x1 used. On a dynamic type, a missing clock rate
// becomes 0 and a missing channel field 1, while an explicit 0 channels stays 0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FormatKindTest,
    testing::Values(
        KindCase{"lower-case h264", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n",
                 " 96 h264/90000 h264(mode=0 sps=0 pps=0)"},
        KindCase{"h264 at 8000 Hz", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/8000\r\n", " 96 H264/8000"},
        KindCase{"h264 on 35", "m=video 0 RTP/AVP 35\r\na=rtpmap:35 H264/90000\r\n",
                 " 35 H264/90000 h264(mode=0 sps=0 pps=0)"},
        KindCase{"h264 on a static type", "m=video 0 RTP/AVP 34\r\na=rtpmap:34 H264/90000\r\n", " 34 H264/90000"},
        KindCase{"dynamic type without rtpmap", "m=video 0 RTP/AVP 96\r\n", " 96 /0"},
        KindCase{"static PCMU without rtpmap", "m=audio 0 RTP/AVP 0\r\n", " 0 PCMU/8000 g711(mu 8000x1)"},
        KindCase{"static PCMA", "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", " 8 PCMA/8000 g711(A 8000x1)"},
        KindCase{"static types keep their law and rate", "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/16000/2\r\n",
                 " 0 PCMU/16000/2 g711(mu 8000x1)"},
        KindCase{"PCMA and PCMU in one media", "m=audio 0 RTP/AVP 8 0\r\n",
                 " 8 PCMA/8000 g711(A 8000x1) 0 PCMU/8000 g711(mu 8000x1)"},
        KindCase{"PCMA on a dynamic type", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 pcma/16000/2\r\n",
                 " 97 pcma/16000/2 g711(A 16000x2)"},
        KindCase{"PCMA on any type", "m=audio 0 RTP/AVP 3\r\na=rtpmap:3 PCMA/8000\r\n", " 3 PCMA/8000 g711(A 8000x1)"},
        KindCase{"PCMU on a dynamic type", "m=audio 0 RTP/AVP 100\r\na=rtpmap:100 PCMU/8000\r\n",
                 " 100 PCMU/8000 g711(mu 8000x1)"},
        KindCase{"PCMU on another static type", "m=audio 0 RTP/AVP 3\r\na=rtpmap:3 PCMU/8000\r\n", " 3 PCMU/8000"},
        KindCase{"G.711 clock rate 0", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/0\r\n", " 97 PCMA/0 g711(A 0x1)"},
        KindCase{"G.711 without clock rate", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA\r\n", " 97 PCMA/0 g711(A 0x1)"},
        KindCase{"G.711 with no channels", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/8000/0\r\n",
                 " 97 PCMA/8000/0 g711(A 8000x0)"},
        KindCase{"static clock rates", "m=video 0 RTP/AVP 26 14 3\r\n", " 26 JPEG/90000 14 MPA/90000 3 GSM/8000"},
        KindCase{"the first rtpmap of a type wins; others ignored",
                 "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=rtpmap:96 H265/90000\r\n"
                 "a=rtpmap:97 PCMA/8000\r\n",
                 " 96 H264/90000 h264(mode=0 sps=0 pps=0)"}));

// sprop-parameter-sets: the first two entries, only when there are at
// least two and the first is an SPS.
TEST(SDPTest, ParameterSetsTakenOnlyFromAnSPSPair) {
  // 36 characters with one '=' decode to 9 * 3 - 1 = 26 bytes; the 8 characters of kPPS decode to
  // 6. These are the sizes expected below.
  const std::string kSPS = "Z2QAH6zZQFAFuwEQAAADABAAAAMDIPGDGWA=";
  const std::string kPPS = "aOvjyyLA";
  // The pair is taken whole or not at all: in "bad base64" the first entry is good, yet both sizes
  // are 0. None of the rejected values is an error, so Parse must succeed in every case.
  struct Case {
    std::string name, sprop;
    size_t sps, pps;
  } cases[] = {
      {"two good entries", kSPS + "," + kPPS, 26, 6},
      {"without padding", "Z2QAH6zZQFAFuwEQAAADABAAAAMDIPGDGWA," + kPPS, 26, 6},
      {"three entries take the first two", kSPS + "," + kPPS + "," + kPPS, 26, 6},
      {"one entry", kSPS, 0, 0},
      {"PPS first", kPPS + "," + kSPS, 0, 0},
      {"first entry too short for an SPS", "Zw==," + kPPS, 0, 0},
      {"first entry an SPS cut after level_idc", "Z2QAHw==," + kPPS, 0, 0},
      {"bad base64", kSPS + ",a*b", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    // packetization-mode follows the parameter sets in the same fmtp line, so the mode of 1
    // expected for each case shows that a rejected or empty value does not stop the parameters
    // after it from being read. The '=' padding inside the value must not be taken for a new name.
    auto [desc, err] =
        sdp::Parse("v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 sprop-parameter-sets=" + c.sprop +
                   ";packetization-mode=1\n");
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    const sdp::H264Format& h = *desc.medias[0].formats[0].h264;
    EXPECT_EQ(h.sps.size(), c.sps) << c.name;
    EXPECT_EQ(h.pps.size(), c.pps) << c.name;
    EXPECT_EQ(h.packetization_mode, 1) << c.name;
  }
}

TEST(SDPTest, PacketizationMode) {
  // An absent parameter means mode 0, but one present with an empty value is an error. Names match
  // in either case and blanks around name and value are dropped, so "Packetization-Mode = 2 ;"
  // gives 2. The mode field is not read for cases with an error text.
  struct Case {
    std::string fmtp;
    int mode;
    std::string error;
  } cases[] = {
      {"", 0, ""},
      {"a=fmtp:96 profile-level-id=42e01f\n", 0, ""},
      {"a=fmtp:96 packetization-mode=1\n", 1, ""},
      {"a=fmtp:96 Packetization-Mode = 2 ;profile-level-id=42e01f\n", 2, ""},
      {"a=fmtp:96 packetization-mode=x\n", 0, "media 1: payload type 96: invalid packetization-mode \"x\""},
      {"a=fmtp:96 packetization-mode=\n", 0, "media 1: payload type 96: invalid packetization-mode \"\""},
  };
  for (const Case& c : cases) {
    auto [desc, err] = sdp::Parse("v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n" + c.fmtp);
    // An unreadable mode on the first H.264 track refuses the whole description, so there is no
    // format to look at afterwards. Media numbers in the text count from 1.
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error) << c.fmtp;
      continue;
    }
    ASSERT_FALSE(err) << c.fmtp << err.Text();
    EXPECT_EQ(desc.medias[0].formats[0].h264->packetization_mode, c.mode) << c.fmtp;
  }
}

TEST(SDPTest, Liberal) {
  // Blank lines, blanks at line ends, unknown line types, attributes
  // without value, an rtpmap for a type the media does not list, an empty
  // control and a session without o=, s= and t=.
  auto [desc, err] = sdp::Parse(
      "\r\nv=0 \r\nx=vendor\r\na=control:\r\na=tool\r\n\r\nm=video  0  RTP/AVP/TCP  96 \r\n"
      "a=rtpmap:96 H264/90000  \r\na=rtpmap:99 PCMA/8000\r\na=fmtp:96\r\n\r\n");
  ASSERT_FALSE(err) << err.Text();
  // Type 99 is absent because an rtpmap does not add a format; only the "m=" line lists them.
  // Repeated blanks in that line separate fields just as one does.
  EXPECT_EQ(Summary(desc), "control=\nvideo RTP/AVP/TCP control=: 96 H264/90000 h264(mode=0 sps=0 pps=0)\n");
  // Attributes before the first "m=" belong to the session. "a=control:" counts as one although
  // its value is empty, which puts "tool" at index 1.
  ASSERT_EQ(desc.attributes.size(), 2u);
  EXPECT_EQ(desc.attributes[1].name, "tool");
  // "a=fmtp:96" without parameters leaves an empty string rather than a skipped attribute.
  EXPECT_EQ(desc.medias[0].formats[0].fmtp, "");
}

TEST(SDPTest, FmtpParameter) {
  // The lookup works on the fmtp text alone, so no parse is needed to set up the format.
  sdp::Format f;
  f.fmtp = "profile-level-id=42e01f; Sprop-Parameter-Sets=Z0I=,aM4=;x= y ;bare";
  // The value runs from the first '=' to the next ';', so commas and base64 padding stay in it.
  EXPECT_EQ(f.FmtpParameter("sprop-parameter-sets"), "Z0I=,aM4=");
  EXPECT_EQ(f.FmtpParameter("x"), "y");
  EXPECT_EQ(f.FmtpParameter("profile-level-id"), "42e01f");
  // A name without '=' has no value to return and looks the same to the caller as an absent one.
  EXPECT_EQ(f.FmtpParameter("bare"), std::nullopt);
  // Names must match in full; "profile" is only the start of "profile-level-id".
  EXPECT_EQ(f.FmtpParameter("profile"), std::nullopt);
}

TEST(SDPTest, MalformedRefused) {
  // An empty error means the text must parse. A line that is not of the form letter, '=', value
  // refuses everything even inside a media section, unlike a bad attribute value, which costs only
  // that attribute. Reported line numbers count from 1. In the last case the hex escape ends
  // before 'y', which is no hex digit, so the value is 'x', one control byte and 'y'.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "empty session description"},
      {"\r\n\r\n", "empty session description"},
      {"<html><body>Not Found</body></html>\r\n", "line 1: invalid line \"<html><body>Not Found</body></html>\""},
      {"v=1\r\n", "line 1: expected \"v=0\", got \"v=1\""},
      {"s=x\r\nv=0\r\n", "line 1: expected \"v=0\", got \"s=x\""},
      {"v=0\r\nm=video 0 RTP/AVP 96\r\n=x\r\n", "line 3: invalid line \"=x\""},
      {"v=0\r\nm=video 0 RTP/AVP 96\r\nbroken\r\n", "line 3: invalid line \"broken\""},
      // The format the recorder would take: nothing to record it with.
      {"v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=x\r\n",
       "media 1: payload type 96: invalid packetization-mode \"x\""},
      {"v=0\r\nm=video 0 RTP/AVP 96\r\na=x\x01y\r\n", ""},  // control bytes in a value are kept, not a failure
  };
  for (const Case& c : cases) {
    auto [desc, err] = sdp::Parse(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

// A media, format or attribute that does not parse is skipped with a note
// naming it; the rest of the description stays usable. The first media is
// always the camera's H.264 track, which must come through unchanged.
TEST(SDPTest, UnreadablePartsSkippedWithANote) {
  const std::string video = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n";
  const std::string video_summary = "video RTP/AVP control=v: 96 H264/90000 h264(mode=0 sps=0 pps=0)\n";
  struct Case {
    // summary is what the case adds after the video line. It is empty when the added media is
    // skipped, and also for "a=:x", which lands in the video media itself. A format named in a
    // "format skipped" note stays listed with its rtpmap text; it only loses its g711 or h264
    // part.
    std::string name, text, note, summary;
  } cases[] = {
      {"media line without formats", "m=audio 0 RTP/AVP\r\na=control:a\r\n",
       "media skipped: line 5: invalid media description \"audio 0 RTP/AVP\"", ""},
      {"media line of one word", "m=text\r\n", "media skipped: line 5: invalid media description \"text\"", ""},
      {"media port", "m=audio x RTP/AVP 0\r\n", "media skipped: line 5: invalid media port \"audio x RTP/AVP 0\"", ""},
      {"media port out of range", "m=audio 70000 RTP/AVP 0\r\n",
       "media skipped: line 5: invalid media port \"audio 70000 RTP/AVP 0\"", ""},
      {"port count", "m=audio 0/x RTP/AVP 0\r\n", "media skipped: line 5: invalid media port \"audio 0/x RTP/AVP 0\"",
       ""},
      {"payload type out of range", "m=audio 0 RTP/AVP 128\r\n",
       "media skipped: line 5: invalid payload type in media description \"audio 0 RTP/AVP 128\"", ""},
      // Metadata over plain UDP, formats by name: its rtpmap is passed
      // over with it.
      {"formats that are not payload types", "m=application 0 udp vnd.onvif.metadata\r\na=rtpmap:x y\r\n",
       "media skipped: line 5: invalid payload type in media description \"application 0 udp vnd.onvif.metadata\"", ""},
      {"rtpmap without payload type", "m=audio 0 RTP/AVP 0\r\na=rtpmap:x PCMU/8000\r\n",
       "attribute skipped: line 6: invalid rtpmap \"x PCMU/8000\"",
       "audio RTP/AVP control=: 0 PCMU/8000 g711(mu 8000x1)\n"},
      {"rtpmap without encoding", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97\r\n",
       "attribute skipped: line 6: invalid rtpmap \"97\"", "audio RTP/AVP control=: 97 /0\n"},
      {"rtpmap with empty name", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 /8000\r\n",
       "attribute skipped: line 6: invalid rtpmap \"97 /8000\"", "audio RTP/AVP control=: 97 /0\n"},
      {"rtpmap clock rate", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/fast\r\n",
       "attribute skipped: line 6: invalid rtpmap \"97 PCMA/fast\"", "audio RTP/AVP control=: 97 /0\n"},
      {"channel count", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/8000/two\r\n",
       "format skipped: media 2: payload type 97: invalid channel count \"two\"",
       "audio RTP/AVP control=: 97 PCMA/8000/two\n"},
      {"fmtp without payload type", "m=audio 0 RTP/AVP 0\r\na=fmtp:zero a=b\r\n",
       "attribute skipped: line 6: invalid fmtp \"zero a=b\"", "audio RTP/AVP control=: 0 PCMU/8000 g711(mu 8000x1)\n"},
      {"attribute without name", "a=:x\r\n", "attribute skipped: line 5: invalid attribute \"a=:x\"", ""},
      // A second H.264 track is not the one recorded.
      {"packetization-mode of a second H.264 track",
       "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=one\r\n",
       "format skipped: media 2: payload type 97: invalid packetization-mode \"one\"",
       "video RTP/AVP control=: 97 H264/90000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [desc, err] = sdp::Parse(video + c.text);
    ASSERT_FALSE(err) << err.Text();
    // Exactly one note: a bad rtpmap inside a media already skipped must not produce a second one.
    ASSERT_EQ(desc.skipped.size(), 1u);
    EXPECT_EQ(desc.skipped[0], c.note);
    EXPECT_EQ(Summary(desc), "control=\n" + video_summary + c.summary);
  }
}

// Refused beyond limits far above any camera, the limit in the text; at
// the limits the description is taken.
TEST(SDPTest, MediaAndFormatCountsBounded) {
  auto medias = [](size_t n) {
    std::string text = "v=0\r\n";
    for (size_t i = 0; i < n; ++i) text += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    return text;
  };
  // The remainder keeps each payload type within 0 to 127, so a refusal can come only from the
  // count. Beyond 128 formats the types repeat, and repeats count as well.
  auto formats = [](size_t n) {
    std::string text = "v=0\r\nm=audio 0 RTP/AVP";
    for (size_t i = 0; i < n; ++i) text += " " + std::to_string(i % 128);
    return text + "\r\n";
  };
  auto [at_media_limit, err1] = sdp::Parse(medias(sdp::kMaxMedias));
  ASSERT_FALSE(err1) << err1.Text();
  EXPECT_EQ(at_media_limit.medias.size(), sdp::kMaxMedias);
  EXPECT_EQ(sdp::Parse(medias(sdp::kMaxMedias + 1)).err.Text(), "line 34: more than 16 media descriptions");
  // The same line number as with one media too many shows that parsing stops at the 17th rather
  // than reading on to the end.
  EXPECT_EQ(sdp::Parse(medias(9000)).err.Text(), "line 34: more than 16 media descriptions");
  // Skipped media count too: each would be one more note.
  std::string unreadable = "v=0\r\n";
  for (int i = 0; i < 17; ++i) unreadable += "m=x\r\n";
  EXPECT_EQ(sdp::Parse(unreadable).err.Text(), "line 18: more than 16 media descriptions");

  auto [at_format_limit, err2] = sdp::Parse(formats(sdp::kMaxFormats));
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(at_format_limit.medias[0].formats.size(), sdp::kMaxFormats);
  EXPECT_EQ(sdp::Parse(formats(sdp::kMaxFormats + 1)).err.Text(),
            "line 2: more than 128 formats in one media description");
  EXPECT_EQ(sdp::Parse(formats(300000)).err.Text(), "line 2: more than 128 formats in one media description");
}

// Thousands of broken lines give a bounded list of notes and a count.
TEST(SDPTest, SkippedNotesBounded) {
  std::string text = "v=0\r\nm=audio 0 RTP/AVP 0\r\n";
  for (int i = 0; i < 1000; ++i) text += "a=rtpmap:x\r\n";
  auto [desc, err] = sdp::Parse(text);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(desc.skipped.size(), sdp::kMaxSkippedNotes);
  // Kept notes and the count of the others add up to all 1000 broken lines, so nothing is dropped
  // silently.
  EXPECT_EQ(desc.skipped_more, 1000 - sdp::kMaxSkippedNotes);
  // The list keeps the earliest notes; later ones are only counted.
  EXPECT_EQ(desc.skipped[0], "attribute skipped: line 3: invalid rtpmap \"x\"");
}

TEST(SDPTest, Base64) {
  // No value means the text must be refused, which differs from the empty result of an empty text.
  // Padding may be left out: "Zg" carries 12 bits, enough for one byte, but a lone "Z" carries
  // only 6 and is refused. Blanks are not passed over. "+/+/" covers the last two characters of
  // the alphabet: 62, 63, 62, 63 in six bits each make fb ff bf.
  struct Case {
    std::string text;
    std::optional<h264::Bytes> bytes;
  } cases[] = {
      {"", h264::Bytes{}},
      {"Zg==", h264::Bytes{'f'}},
      {"Zg", h264::Bytes{'f'}},
      {"Zm8=", h264::Bytes{'f', 'o'}},
      {"Zm9v", h264::Bytes{'f', 'o', 'o'}},
      {"+/+/", h264::Bytes{0xfb, 0xff, 0xbf}},
      {"Z", std::nullopt},
      {"Zm9v!", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm-_", std::nullopt},  // the URL-safe alphabet is not the one of RFC 6184
  };
  // Comparing the optionals directly checks refusal and content in one step, since an empty
  // optional does not equal one holding zero bytes.
  for (const Case& c : cases) EXPECT_EQ(sdp::DecodeBase64(c.text), c.bytes) << c.text;
}

}  // namespace
