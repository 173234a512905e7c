#include "platform/rtsp/message.h"

#include <gtest/gtest.h>

namespace rtsp {
namespace {

TEST(MessageTest, RequestHeadersGoOutInByteOrderOfTheirNames) {
  Request req;
  req.method = "SETUP";
  req.url = "rtsp://192.0.2.10/stream/trackID=1";
  req.headers.Set("User-Agent", "KVQ");
  req.headers.Set("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1");
  req.headers.Set("Session", "1185377498");
  req.headers.Set("CSeq", "4");
  req.headers.Set("Authorization", "Basic YWRtaW46cHc=");
  req.headers.Set("Accept", "application/sdp");
  req.headers.Set("Range", "npt=0-");
  req.headers.Set("Content-Base", "x");  // 'S' < 'o': CSeq sorts before Content-Base
  EXPECT_EQ(Write(req),
            "SETUP rtsp://192.0.2.10/stream/trackID=1 RTSP/1.0\r\n"
            "Accept: application/sdp\r\n"
            "Authorization: Basic YWRtaW46cHc=\r\n"
            "CSeq: 4\r\n"
            "Content-Base: x\r\n"
            "Range: npt=0-\r\n"
            "Session: 1185377498\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
            "User-Agent: KVQ\r\n"
            "\r\n");
}

TEST(MessageTest, ResponseCarriesContentLengthOfItsBody) {
  Response res;
  res.status_code = 200;
  res.status_message = "OK";
  res.headers.Set("CSeq", "2");
  res.headers.Set("Content-Type", "application/sdp");
  res.headers.Set("Content-Length", "999");  // replaced by the real length
  res.body = "v=0\r\n";
  EXPECT_EQ(Write(res),
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 5\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n");
}

TEST(MessageTest, TextFormHidesCredentials) {
  Request req;
  req.method = "TEARDOWN";
  req.url = "rtsp://admin:hunter2@192.0.2.10:554/live?x=@y";
  req.headers.Set("CSeq", "9");
  req.headers.Set("Authorization", "Basic YWRtaW46aHVudGVyMg==");
  std::string text = ToString(req);
  EXPECT_EQ(text, "TEARDOWN rtsp://192.0.2.10:554/live?x=@y (CSeq: 9)");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(MessageTest, ListHasTrimsBlanks) {
  EXPECT_TRUE(ListHas("OPTIONS, DESCRIBE ,GET_PARAMETER", "GET_PARAMETER"));
  EXPECT_TRUE(ListHas("GET_PARAMETER", "GET_PARAMETER"));
  EXPECT_FALSE(ListHas("OPTIONS, SET_PARAMETER", "GET_PARAMETER"));
  EXPECT_FALSE(ListHas("OPTIONS, GET_PARAMETERS", "GET_PARAMETER"));
  EXPECT_FALSE(ListHas("", "GET_PARAMETER"));
}

}  // namespace
}  // namespace rtsp
