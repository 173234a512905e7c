#include "internal/procRTSP/cut_uri.h"

#include <gtest/gtest.h>

namespace procRTSP {
namespace {

TEST(CutURI, LastPieceAfterSlash) {
  const struct {
    const char* uri;
    const char* id;
  } cases[] = {
      {"rtsp://192.0.2.10/Streaming/Channels/101", "101"},
      {"rtsp://192.0.2.11:8554/live?channel=1", "live?channel=1"},
      {"rtsp://192.0.2.11/stream/", ""},
      {"rtsp://192.0.2.11:8554", "192.0.2.11:8554"},
      {"rtsp://192.0.2.11", "192.0.2.11"},
      {"no-slash-at-all", "no-slash-at-all"},
      // The password never becomes part of a directory name.
      {"rtsp://admin:secret@192.0.2.11:8554", "192.0.2.11:8554"},
      {"rtsp://admin:p@ss@192.0.2.11", "192.0.2.11"},
      {"rtsp://admin:secret@192.0.2.11/cam@1", "cam@1"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutURI(c.uri), c.id) << c.uri;
}

}  // namespace
}  // namespace procRTSP
