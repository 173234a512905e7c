#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct ValidCase {
  std::string text;
  std::string scheme, user, password;
  bool has_user, has_password;
  std::string host, hostname, port, path, query;
  std::string request;  // RequestString()
};
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.text; }

class ValidURLTest : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidURLTest, Parses) {
  const ValidCase& c = GetParam();
  auto [u, err] = url::Parse(c.text);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.scheme, c.scheme);
  EXPECT_EQ(u.user, c.user);
  EXPECT_EQ(u.password, c.password);
  EXPECT_EQ(u.has_user, c.has_user);
  EXPECT_EQ(u.has_password, c.has_password);
  EXPECT_EQ(u.host, c.host);
  EXPECT_EQ(u.Hostname(), c.hostname);
  EXPECT_EQ(u.Port(), c.port);
  EXPECT_EQ(u.path, c.path);
  EXPECT_EQ(u.raw_query, c.query);
  EXPECT_EQ(u.RequestString(), c.request);
  if (!c.password.empty()) {
    EXPECT_EQ(u.RequestString().find(c.password), std::string::npos);
    EXPECT_EQ(u.Redacted().find(c.password), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ValidURLTest,
    testing::Values(
        ValidCase{"rtsp://192.0.2.10/Streaming/Channels/101", "rtsp", "", "", false, false, "192.0.2.10", "192.0.2.10",
                  "", "/Streaming/Channels/101", "", "rtsp://192.0.2.10/Streaming/Channels/101"},
        ValidCase{"rtsp://yard.local:8554/live", "rtsp", "", "", false, false, "yard.local:8554", "yard.local", "8554",
                  "/live", "", "rtsp://yard.local:8554/live"},
        ValidCase{"RTSP://Cam:554", "rtsp", "", "", false, false, "Cam:554", "Cam", "554", "", "", "rtsp://Cam:554"},
        ValidCase{"rtsps://cam.example/s", "rtsps", "", "", false, false, "cam.example", "cam.example", "", "/s", "",
                  "rtsps://cam.example/s"},
        ValidCase{"rtsp://admin:secret@192.0.2.1:554/live?channel=1&subtype=0", "rtsp", "admin", "secret", true, true,
                  "192.0.2.1:554", "192.0.2.1", "554", "/live", "channel=1&subtype=0",
                  "rtsp://192.0.2.1:554/live?channel=1&subtype=0"},
        // Percent-decoded user information; an unescaped "@" in the
        // password, the host after the last one.
        ValidCase{"rtsp://us%65r:p%40ss%3Aw@h/", "rtsp", "user", "p@ss:w", true, true, "h", "h", "", "/", "",
                  "rtsp://h/"},
        ValidCase{"rtsp://admin:p@ss@h/x", "rtsp", "admin", "p@ss", true, true, "h", "h", "", "/x", "", "rtsp://h/x"},
        ValidCase{"rtsp://admin:a:b@h/", "rtsp", "admin", "a:b", true, true, "h", "h", "", "/", "", "rtsp://h/"},
        ValidCase{"rtsp://admin@h/", "rtsp", "admin", "", true, false, "h", "h", "", "/", "", "rtsp://h/"},
        ValidCase{"rtsp://admin:@h/", "rtsp", "admin", "", true, true, "h", "h", "", "/", "", "rtsp://h/"},
        ValidCase{"rtsp://[::1]:8554/cam", "rtsp", "", "", false, false, "[::1]:8554", "::1", "8554", "/cam", "",
                  "rtsp://[::1]:8554/cam"},
        ValidCase{"rtsp://u:pw9@[2001:db8::7]/cam", "rtsp", "u", "pw9", true, true, "[2001:db8::7]", "2001:db8::7", "",
                  "/cam", "", "rtsp://[2001:db8::7]/cam"},
        ValidCase{"rtsp://[fe80::1%25eth0]:554/", "rtsp", "", "", false, false, "[fe80::1%25eth0]:554", "fe80::1%eth0",
                  "554", "/", "", "rtsp://[fe80::1%25eth0]:554/"},
        // "host:" with an empty port: the default port applies.
        ValidCase{"rtsp://h:/a", "rtsp", "", "", false, false, "h:", "h", "", "/a", "", "rtsp://h:/a"},
        ValidCase{"rtsp://h/a%20b/c", "rtsp", "", "", false, false, "h", "h", "", "/a%20b/c", "", "rtsp://h/a%20b/c"},
        // A blank cannot go into a request line: escaped on output.
        ValidCase{"rtsp://h/a b?x y", "rtsp", "", "", false, false, "h", "h", "", "/a b", "x y",
                  "rtsp://h/a%20b?x%20y"},
        ValidCase{"rtsp://h/stream/", "rtsp", "", "", false, false, "h", "h", "", "/stream/", "", "rtsp://h/stream/"},
        ValidCase{"rtsp://h?q", "rtsp", "", "", false, false, "h", "h", "", "", "q", "rtsp://h?q"},
        ValidCase{"rtsp://h/p?", "rtsp", "", "", false, false, "h", "h", "", "/p", "", "rtsp://h/p?"},
        ValidCase{"rtsp://h:65535/", "rtsp", "", "", false, false, "h:65535", "h", "65535", "/", "",
                  "rtsp://h:65535/"}));

TEST(URLTest, StringKeepsCredentialsRedactedMasksPassword) {
  struct Case {
    std::string text, string, redacted;
  } cases[] = {
      {"rtsp://admin:secret@h:554/live?a=1", "rtsp://admin:secret@h:554/live?a=1", "rtsp://admin:xxxxx@h:554/live?a=1"},
      {"rtsp://us%3Aer:p%40ss@h/", "rtsp://us%3Aer:p%40ss@h/", "rtsp://us%3Aer:xxxxx@h/"},
      {"rtsp://admin:p@ss@h/", "rtsp://admin:p%40ss@h/", "rtsp://admin:xxxxx@h/"},
      {"rtsp://admin@h/", "rtsp://admin@h/", "rtsp://admin@h/"},
      {"rtsp://h/", "rtsp://h/", "rtsp://h/"},
      // Credentials in the query, as some cameras take them.
      {"rtsp://h/live?user=admin&password=secret&channel=1", "rtsp://h/live?user=admin&password=secret&channel=1",
       "rtsp://h/live?user=admin&password=xxxxx&channel=1"},
      {"rtsp://a:b@h/s?PWD=1;token=abc;Auth=z&key=&x=pass", "rtsp://a:b@h/s?PWD=1;token=abc;Auth=z&key=&x=pass",
       "rtsp://a:xxxxx@h/s?PWD=xxxxx;token=xxxxx;Auth=xxxxx&key=xxxxx&x=pass"},
      {"rtsp://h/s?access_token=t1&api-key=k&passkey=p&pass=1&passwd=2",
       "rtsp://h/s?access_token=t1&api-key=k&passkey=p&pass=1&passwd=2",
       "rtsp://h/s?access_token=xxxxx&api-key=xxxxx&passkey=p&pass=xxxxx&passwd=xxxxx"},
  };
  for (const Case& c : cases) {
    auto [u, err] = url::Parse(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(u.String(), c.string) << c.text;
    EXPECT_EQ(u.Redacted(), c.redacted) << c.text;
    // The full form parses back to the same credentials.
    auto [again, err2] = url::Parse(u.String());
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_EQ(again.user, u.user);
    EXPECT_EQ(again.password, u.password);
    EXPECT_EQ(again.host, u.host);
  }
}

TEST(URLTest, ComposedFromFields) {
  // The client derives URLs by setting fields: a path without its leading
  // "/" still gives a valid URL.
  url::URL u;
  u.scheme = "rtsp";
  u.host = "h:8554";
  u.path = "trackID=1";
  EXPECT_EQ(u.RequestString(), "rtsp://h:8554/trackID=1");
}

struct RefusedCase {
  std::string text;
  std::string reason;  // the error text ends with it
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
  for (char ch : c.text) {
    if (static_cast<unsigned char>(ch) < 0x20) {
      *os << "\\x" << std::hex << static_cast<int>(ch) << std::dec;
    } else {
      *os << ch;
    }
  }
}

class RefusedURLTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedURLTest, Refused) {
  const RefusedCase& c = GetParam();
  auto [u, err] = url::Parse(c.text);
  ASSERT_TRUE(err) << c.text;
  const std::string& text = err.Text();
  ASSERT_GE(text.size(), c.reason.size());
  EXPECT_EQ(text.substr(text.size() - c.reason.size()), c.reason) << text;
  EXPECT_EQ(text.rfind("parse \"", 0), 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedURLTest,
    testing::Values(RefusedCase{"http://h/", "unsupported scheme \"http\""},
                    RefusedCase{"rtspu://h/", "unsupported scheme \"rtspu\""},
                    RefusedCase{"192.0.2.1/live", "missing protocol scheme"},
                    RefusedCase{"", "missing protocol scheme"}, RefusedCase{"://h/", "missing protocol scheme"},
                    RefusedCase{"rtsp://h/live#frag", "URL with a fragment is not supported"},
                    RefusedCase{"rtsp:foo", "URL with opaque data is not supported"},
                    RefusedCase{"rtsp:", "missing host"}, RefusedCase{"rtsp:/live", "missing host"},
                    RefusedCase{"rtsp:///live", "missing host"}, RefusedCase{"rtsp://:554/live", "missing host"},
                    RefusedCase{"rtsp://h:abc/", "invalid port after host"},
                    RefusedCase{"rtsp://h:65536/", "invalid port after host"},
                    RefusedCase{"rtsp://h:-1/", "invalid port after host"},
                    RefusedCase{"rtsp://[::1/", "missing ']' in host"},
                    RefusedCase{"rtsp://[::1]x/", "invalid character after ']' in host"},
                    RefusedCase{"rtsp://[::g]/", "invalid IPv6 address in host"},
                    RefusedCase{"rtsp://[fe80::1%25]/", "invalid IPv6 zone in host"},
                    RefusedCase{"rtsp://h<x>/", "invalid character in host name"},
                    RefusedCase{"rtsp://h%zz/", "invalid URL escape in host"},
                    RefusedCase{"rtsp://u:p%zz@h/", "invalid URL escape in user information"},
                    RefusedCase{"rtsp://u:p%4@h/", "invalid URL escape in user information"},
                    RefusedCase{"rtsp://u:p w@h/", "invalid character in user information"},
                    RefusedCase{"rtsp://h/a%2", "invalid URL escape in path"},
                    RefusedCase{"rtsp://h/a\r\nInjected: 1", "invalid control character in URL"},
                    RefusedCase{std::string("rtsp://h/a\0b", 12), "invalid control character in URL"}));

TEST(URLTest, PasswordNeverInErrorText) {
  // Refused URLs holding a password, in the shapes mistakes take: the
  // error quotes the URL, and the password must not be in it.
  const std::string kSecret = "S3cr3tPw";
  const std::string texts[] = {
      "http://admin:" + kSecret + "@h/",       "rtsp://admin:" + kSecret + "@h:bad/",
      "rtsp://admin:" + kSecret + "@h/a#frag",
      "rtsp://admin:" + kSecret + "/stream",  // host forgotten: the password reads as a port
      "rtsp://admin:" + kSecret + "#x@h/",    // "#" cuts the user information
      "rtsp://admin:" + kSecret + "%zz@h/",    "rtsp:admin:" + kSecret + "@h/",
      "admin:" + kSecret + "@192.0.2.1/live",  // scheme forgotten
      "rtsp://admin:" + kSecret + "@[::1/",    "rtsp://admin:" + kSecret + "@h/\n",
  };
  for (const std::string& text : texts) {
    auto [u, err] = url::Parse(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text().find(kSecret), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("Pw"), std::string::npos) << err.Text();
    EXPECT_EQ(url::RedactText(text).find(kSecret), std::string::npos) << url::RedactText(text);
  }
}

TEST(URLTest, RedactText) {
  struct Case {
    std::string text, redacted;
  } cases[] = {
      {"rtsp://admin:secret@h/live", "rtsp://admin:xxxxx@h/live"},
      {"rtsp://h/live", "rtsp://h/live"},
      {"http://admin:secret@h/", "http://admin:xxxxx@h/"},
      {"rtsp://admin:secret/live", "rtsp://admin:xxxxx/live"},
      {"rtsp://h:bad/live", "rtsp://h:xxxxx/live"},
      {"admin:secret@h/", "admin:xxxxx@h/"},
      {"rtsp://admin@h:bad/", "rtsp://admin@h:bad/"},
      {"rtsp://h/live?token=abc", "rtsp://h/live?token=xxxxx"},
      {"rtsp://h:bad/live?password=abc#x", "rtsp://h:xxxxx/live?password=xxxxx#x"},
  };
  for (const Case& c : cases) EXPECT_EQ(url::RedactText(c.text), c.redacted) << c.text;
}

// Pieces of URLs in other texts: camera ids, pages, error texts.
TEST(URLTest, RedactQuery) {
  struct Case {
    std::string text, redacted;
  } cases[] = {
      {"live?token=abc", "live?token=xxxxx"},
      {"live?channel=1&pwd=2", "live?channel=1&pwd=xxxxx"},
      {"camera \"live?key=k1\" at rtsp://h/x?auth=a2 ended",
       "camera \"live?key=xxxxx\" at rtsp://h/x?auth=xxxxx ended"},
      {"<a href=\"/p?x=1&amp;password=s\">", "<a href=\"/p?x=1&amp;password=xxxxx\">"},
      {"token=abc", "token=abc"},  // not in a query
      {"live?tokens=abc&monkey=1", "live?tokens=abc&monkey=1"},
      {"live?password", "live?password"},
  };
  for (const Case& c : cases) EXPECT_EQ(url::RedactQuery(c.text), c.redacted) << c.text;
}

}  // namespace
