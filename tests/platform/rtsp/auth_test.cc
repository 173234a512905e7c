#include "platform/rtsp/auth.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/rtsp/authenticate_header.h"

namespace rtsp {
namespace {

// The fields of a Digest Authorization value, in order.
std::vector<std::pair<std::string, std::string>> DigestFields(std::string value) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_EQ(value.substr(0, 7), "Digest ");
  std::string_view rest = std::string_view(value).substr(7);
  while (!rest.empty()) {
    size_t eq = rest.find('=');
    std::string key(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    EXPECT_EQ(rest.front(), '"');
    std::string v;
    size_t i = 1;
    for (; rest[i] != '"'; ++i) {
      if (rest[i] == '\\') ++i;
      v.push_back(rest[i]);
    }
    out.emplace_back(key, v);
    rest.remove_prefix(i + 1);
    if (rest.substr(0, 2) == ", ") rest.remove_prefix(2);
  }
  return out;
}

constexpr std::string_view kUri = "rtsp://192.0.2.10:554/Streaming/Channels/101";
constexpr std::string_view kPassword = "s3cr\"t:pw";

TEST(AuthTest, DigestResponseWithoutQop) {
  // Computed with an independent implementation (Python's hashlib).
  EXPECT_EQ(DigestResponse(DigestAlgorithm::kMD5, "Mufasa", "testrealm@host.com", "Circle Of Life",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html"),
            "670fd8c2df070c60b045671b8b24ff02");
}

TEST(AuthTest, AuthorizationFieldByField) {
  struct Case {
    std::string name;
    std::vector<std::string_view> challenges;
    Authorizer::Method method;
    std::vector<std::pair<std::string, std::string>> fields;  // empty for Basic
    std::string basic;
  };
  const std::string nonce = "0a4f113b5b2c8d7e1c4f0e9a1b2c3d4e";
  const std::vector<Case> cases = {
      {"digest without algorithm, opaque not echoed",
       {R"x(Digest realm="IP Camera(C5221)", nonce="0a4f113b5b2c8d7e1c4f0e9a1b2c3d4e", opaque="xyz")x"},
       Authorizer::Method::kDigestMD5,
       {{"username", "admin"},
        {"realm", "IP Camera(C5221)"},
        {"nonce", nonce},
        {"uri", std::string(kUri)},
        {"response", "e78045f391123029099e0eeffdfc04cf"}},
       ""},
      {"digest MD5 named, Basic offered first",
       {R"x(Basic realm="IP Camera(C5221)")x",
        R"x(Digest realm="IP Camera(C5221)", nonce="0a4f113b5b2c8d7e1c4f0e9a1b2c3d4e", algorithm=md5)x"},
       Authorizer::Method::kDigestMD5,
       {{"username", "admin"},
        {"realm", "IP Camera(C5221)"},
        {"nonce", nonce},
        {"uri", std::string(kUri)},
        {"response", "e78045f391123029099e0eeffdfc04cf"},
        {"algorithm", "MD5"}},
       ""},
      {"SHA-256 wins over MD5, unreadable and unsupported skipped",
       {R"x(Digest realm="IP Camera(C5221)", nonce="0a4f113b5b2c8d7e1c4f0e9a1b2c3d4e")x", "Digest broken",
        R"x(Digest realm="x", nonce="y", algorithm=SHA-256-sess)x",
        R"x(Digest realm="IP Camera(C5221)", nonce="0a4f113b5b2c8d7e1c4f0e9a1b2c3d4e", algorithm=SHA-256)x"},
       Authorizer::Method::kDigestSHA256,
       {{"username", "admin"},
        {"realm", "IP Camera(C5221)"},
        {"nonce", nonce},
        {"uri", std::string(kUri)},
        {"response", "72f60c3b9a17a8b3f37d2356893a03e1ac5503765371a642ce972e9f4087fe73"},
        {"algorithm", "SHA-256"}},
       ""},
      {"basic", {R"x(Basic realm="cam")x", "NTLM"}, Authorizer::Method::kBasic, {}, "Basic YWRtaW46czNjciJ0OnB3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, err] = Authorizer::Create("admin", kPassword, c.challenges);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(a.method(), c.method);
    std::string header = a.Header("DESCRIBE", kUri);
    if (c.fields.empty()) {
      EXPECT_EQ(header, c.basic);
    } else {
      EXPECT_EQ(DigestFields(header), c.fields);
    }
  }
}

TEST(AuthTest, NoUsableChallenge) {
  std::vector<std::string_view> none = {"NTLM", "Digest realm=\"x\""};
  auto [a, err] = Authorizer::Create("admin", kPassword, none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("s3cr"), std::string::npos);
}

TEST(AuthTest, Base64RoundTrip) {
  for (std::string s : {"", "a", "ab", "abc", "admin:s3cr\"t:pw"}) {
    auto [d, ok] = DecodeBase64(Base64(s));
    EXPECT_TRUE(ok);
    EXPECT_EQ(d, s);
  }
  EXPECT_FALSE(DecodeBase64("abc").ok);
  EXPECT_FALSE(DecodeBase64("ab!d").ok);
}

}  // namespace
}  // namespace rtsp
