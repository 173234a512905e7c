/*
 * Checks the camera list from its YAML text to the ids that name recording directories, against
 * real files in temporary directories. WriteCameraList puts a text where the config code looks for
 * it, and ParseCamerasYAML then reads it back by base directory alone. Tables of good and bad
 * lists drive one test body each, and a third table feeds CheckCameraIDs directly, without a list
 * file. Error texts are compared in full, so a change of wording in the config code has to be made
 * here too. The remaining tests cover the path, failures to read, and the round trip through
 * FormatCamerasYAML.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>

#include "internal/config/config.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

void WriteCameraList(const fs::path& dir, const std::string& content) {
  // The path comes from the code under test, so the tables keep working if the list moves; only
  // the tests that spell the path out need a change.
  fs::path path = config::CamerasYAMLPath(dir.string());
  // A fresh temporary directory has none of the levels above the list, and writing the file does
  // not promise to make them.
  fs::create_directories(path.parent_path());
  testsupport::WriteFile(path, content);
}

TEST(CamerasYAMLTest, Path) {
  // The base is put in front as it is, with one slash between: an empty base gives a path from the
  // root, not one relative to the working directory.
  EXPECT_EQ(config::CamerasYAMLPath(""), "/kestrelvault/writer/internal/config/source.yaml");
  EXPECT_EQ(config::CamerasYAMLPath("rec"), "rec/kestrelvault/writer/internal/config/source.yaml");
  // A slash at the end of the base is kept, hence the double slash, which POSIX reads as one
  // inside a path.
  EXPECT_EQ(config::CamerasYAMLPath("/srv/"), "/srv//kestrelvault/writer/internal/config/source.yaml");
}

struct GoodCase {
  std::string name, content;
  config::CamerasYAML cameras;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes. The two other case types below have theirs for the same reason.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class CamerasYAMLGoodTest : public testing::TestWithParam<GoodCase> {};

TEST_P(CamerasYAMLGoodTest, Reads) {
  const GoodCase& c = GetParam();
  testsupport::TempDir dir;
  WriteCameraList(dir.path(), c.content);
  auto [cameras, err] = config::ParseCamerasYAML(dir.path().string());
  // Ends the test here on an error, so that its text is shown and not a second failure about the
  // lists differing.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cameras, c.cameras);
}

// URLs come back exactly as written, credentials, query and fragment included: nothing is decoded
// or normalised on reading. A file that is empty or holds comments alone is a list of no cameras,
// not an error.
INSTANTIATE_TEST_SUITE_P(
    Lists, CamerasYAMLGoodTest,
    testing::Values(
        GoodCase{"two cameras",
                 "entrance: rtsp://192.0.2.10/Streaming/Channels/101\n"
                 "yard: rtsp://192.0.2.11:8554/live\n",
                 {{"entrance", "rtsp://192.0.2.10/Streaming/Channels/101"}, {"yard", "rtsp://192.0.2.11:8554/live"}}},
        GoodCase{"empty file", "", {}}, GoodCase{"comments only", "# no cameras yet\n", {}},
        GoodCase{"quoted values, credentials and a query",
                 "# cameras of the depot\n"
                 "\"gate 1\": 'rtsp://admin:p@ss:w0rd@192.0.2.12/live?channel=1&subtype=0'\n"
                 "gate2: \"rtsp://[2001:db8::2]:554/s#1\"\n",
                 {{"gate 1", "rtsp://admin:p@ss:w0rd@192.0.2.12/live?channel=1&subtype=0"},
                  {"gate2", "rtsp://[2001:db8::2]:554/s#1"}}},
        GoodCase{"flow style", "{a: rtsp://h/1, b: rtsp://h/2}", {{"a", "rtsp://h/1"}, {"b", "rtsp://h/2"}}},
        // Scalars are texts whatever they look like; the session refuses
        // what is not a URL.
        GoodCase{"numbers are texts", "101: 42\n", {{"101", "42"}}},
        GoodCase{"first document only", "a: rtsp://h/1\n---\nb: rtsp://h/2\n", {{"a", "rtsp://h/1"}}}));

// The whole error text is expected, with the line for faults in the YAML and the camera's name for
// faults inside a URL.
struct BadCase {
  std::string name, content, error;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class CamerasYAMLBadTest : public testing::TestWithParam<BadCase> {};

TEST_P(CamerasYAMLBadTest, Refused) {
  const BadCase& c = GetParam();
  testsupport::TempDir dir;
  WriteCameraList(dir.path(), c.content);
  auto [cameras, err] = config::ParseCamerasYAML(dir.path().string());
  EXPECT_EQ(err.Text(), c.error);
  EXPECT_TRUE(cameras.empty());
}

// A repeated name is found after unquoting, so a and 'a' clash. The line reported is that of the
// offending node: for "a sequence as URL" it is 2, where the sequence starts, not 1, where its key
// is. The messages about control characters say which part of the URL is at fault without
// repeating its value.
INSTANTIATE_TEST_SUITE_P(
    Lists, CamerasYAMLBadTest,
    testing::Values(BadCase{"repeated name",
                            "entrance: rtsp://192.0.2.10/a\nyard: rtsp://192.0.2.11/b\nentrance: rtsp://192.0.2.12/c\n",
                            "yaml: line 3: mapping key \"entrance\" already defined at line 1"},
                    BadCase{"repeated name written another way", "a: rtsp://h/1\n'a': rtsp://h/2\n",
                            "yaml: line 2: mapping key \"a\" already defined at line 1"},
                    BadCase{"a text", "rtsp://192.0.2.10/live\n",
                            "yaml: line 1: the camera list is a text, not a mapping of camera names to URLs"},
                    BadCase{"a sequence", "- rtsp://h/1\n- rtsp://h/2\n",
                            "yaml: line 1: the camera list is a sequence, not a mapping of camera names to URLs"},
                    BadCase{"a sequence as URL", "cam:\n  - rtsp://h/1\n",
                            "yaml: line 2: the URL of camera \"cam\" must be a text, not a sequence"},
                    BadCase{"a mapping as URL", "cam: {url: rtsp://h/1}\n",
                            "yaml: line 1: the URL of camera \"cam\" must be a text, not a mapping"},
                    BadCase{"no URL", "cam:\n", "yaml: line 1: camera \"cam\" has no URL"},
                    BadCase{"a sequence as name", "[a, b]: rtsp://h/1\n",
                            "yaml: line 1: a camera name must be a text, not a sequence"},
                    BadCase{"broken syntax", "cam: rtsp://h/1\n  bad: [\n", "yaml: line 2: illegal map value"},
                    BadCase{"a mapping, then a sequence", "cam: rtsp://h/1\n- rtsp://h/2\n",
                            "yaml: line 2: end of map not found"},
                    BadCase{"unclosed flow mapping", "cam: {url\n", "yaml: line 2: end of map flow not found"},
                    // Decoded, these would go into the Authorization header.
                    BadCase{"CR LF in the user name", "gate: rtsp://adm%0D%0AX:1@h/a\n",
                            "camera \"gate\": the user name of its URL holds a control character"},
                    BadCase{"tab in the password", "gate: rtsp://admin:Qv7Z%09k3@h/a\n",
                            "camera \"gate\": the password of its URL holds a control character"},
                    BadCase{"DEL in the password", "gate: rtsp://admin:Qv7Zk3%7F@h/a\n",
                            "camera \"gate\": the password of its URL holds a control character"}));

// Each id is a pair of the camera's name and the id itself; the name serves to tell in the message
// which camera is meant.
struct IDCase {
  std::string name;
  std::vector<config::CameraID> ids;
  std::string error;  // empty: taken
};
void PrintTo(const IDCase& c, std::ostream* os) { *os << c.name; }

class CameraIDTest : public testing::TestWithParam<IDCase> {};

TEST_P(CameraIDTest, Checked) {
  const IDCase& c = GetParam();
  testsupport::TempDir dir;
  // Two names for one directory, for the case that pairs "real" with "link". The link's target is
  // relative, so it resolves next to the link, inside data. The other cases use ids with no
  // directory there yet.
  fs::create_directories(dir.path() / "data" / "real");
  fs::create_symlink("real", dir.path() / "data" / "link");
  EXPECT_EQ(config::CheckCameraIDs(dir.path().string(), c.ids).Text(), c.error);
}

// Ids are judged by what they decode to but shown as written: "%2E%2e" decodes to ".." and is
// refused under its escaped spelling. "%zz" is no valid escape, so it stays as it is and is taken.
// A raw tab is shown as \x09, and passwords and tokens are masked, since these messages may end up
// in a log.
INSTANTIATE_TEST_SUITE_P(
    IDs, CameraIDTest,
    testing::Values(
        IDCase{"plain ids", {{"a", "101"}, {"b", "102"}, {"c", "live?channel=1"}, {"d", "h:554"}}, ""},
        IDCase{"empty",
               {{"a", "101"}, {"b", ""}},
               "camera \"b\": camera id \"\" is empty: the camera would record into the data directory itself"},
        IDCase{"dot", {{"a", "."}}, "camera \"a\": camera id \".\" names the data directory or the one above it"},
        IDCase{"dot dot", {{"a", ".."}}, "camera \"a\": camera id \"..\" names the data directory or the one above it"},
        IDCase{"escaped dot dot",
               {{"a", "%2E%2e"}},
               "camera \"a\": camera id \"%2E%2e\" names the data directory or the one above it"},
        IDCase{"escaped dot",
               {{"a", "%2e"}},
               "camera \"a\": camera id \"%2e\" names the data directory or the one above it"},
        IDCase{"escaped slash", {{"a", "x%2fy"}}, "camera \"a\": camera id \"x%2fy\" holds \"/\" when decoded"},
        IDCase{
            "escaped NUL", {{"a", "x%00"}}, "camera \"a\": camera id \"x%00\" holds a control character when decoded"},
        IDCase{"control as written",
               {{"a", "x\ty"}},
               "camera \"a\": camera id \"x\\x09y\" holds a control character when decoded"},
        IDCase{"bad escape kept", {{"a", "x%zz"}, {"b", "%"}}, ""},
        IDCase{"the same id",
               {{"a", "101"}, {"b", "101"}},
               "cameras \"a\" and \"b\" have the same camera id \"101\": they would record into one directory"},
        IDCase{"two names of one directory",
               {{"a", "real"}, {"b", "link"}},
               "cameras \"a\" and \"b\" have camera ids \"real\" and \"link\" that name one directory: they "
               "would record into it both"},
        // Letter case makes other directories here.
        IDCase{"letter case", {{"a", "Cam"}, {"b", "cam"}}, ""},
        IDCase{"a password in the id is masked",
               {{"a", "rtsp:admin:Qv7Zk3rTw9@h"}, {"b", "rtsp:admin:Qv7Zk3rTw9@h"}},
               "cameras \"a\" and \"b\" have the same camera id \"rtsp:xxxxx@h\": they would record into one "
               "directory"},
        IDCase{"a token in the id is masked",
               {{"a", "live?token=Qv7Zk3"}, {"b", "live?token=Qv7Zk3"}},
               "cameras \"a\" and \"b\" have the same camera id \"live?token=xxxxx\": they would record into one "
               "directory"}),
    [](const testing::TestParamInfo<IDCase>& info) {
      // GoogleTest takes only letters, digits and underscores in a parameterised test's name, so
      // "dot dot" becomes dot_dot. Names must stay unique after this: two that differ in
      // punctuation alone would clash. The cast is needed because isalnum is undefined for
      // negative char values.
      std::string name;
      for (char c : info.param.name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return name;
    });

TEST(CamerasYAMLTest, ReadFailuresNameThePath) {
  testsupport::TempDir dir;
  const std::string base = (dir.path() / "missing").string();
  // The base directory itself does not exist; the error still gives the full path of the list, not
  // just the base.
  auto [cameras, err] = config::ParseCamerasYAML(base);
  EXPECT_EQ(err.Text(), "open " + base + "/kestrelvault/writer/internal/config/source.yaml: no such file or directory");
  EXPECT_TRUE(cameras.empty());

  // The list's path is a directory: open works, read does not.
  fs::create_directories(config::CamerasYAMLPath(dir.path().string()));
  auto [cameras2, err2] = config::ParseCamerasYAML(dir.path().string());
  EXPECT_EQ(err2.Text(), "read " + config::CamerasYAMLPath(dir.path().string()) + ": is a directory");
}

// A written list reads back as the same names and URLs, however the texts
// would look to YAML unquoted.
TEST(CamerasYAMLTest, FormatReadsBack) {
  // Unquoted, these would turn into nulls, comments, sequences or nested mappings, or lose their
  // outer blanks. The last entry shows that a quoted empty URL is a text, whereas "cam:" with
  // nothing after it is refused as having no URL.
  const config::CamerasYAML cameras = {
      {"entrance", "rtsp://192.0.2.10/Streaming/Channels/101"},
      {"gate: 1", "rtsp://admin:p@ss:w0rd@192.0.2.12/live?channel=1&subtype=0"},
      {"#2", "rtsp://[2001:db8::2]:554/s#1"},
      {"null", "~"},
      {"true", "123"},
      {"'single' \"double\"", "rtsp://h/a\\b"},
      {" lead and trail ", "\ttab"},
      {"ворота", "rtsp://h/путь"},
      {"- dash", "[x]"},
      {"", ""},
  };
  std::string text = config::FormatCamerasYAML(cameras);
  // One line for each camera: a header, or a text broken over several lines, would change the
  // count.
  EXPECT_EQ(testsupport::Lines(text).size(), cameras.size()) << text;
  // The newline in front means that "entrance" is not the first line written, although it stands
  // first in the initialiser above.
  EXPECT_NE(text.find("\n\"entrance\": \"rtsp://192.0.2.10/Streaming/Channels/101\"\n"), std::string::npos) << text;
  testsupport::TempDir dir;
  WriteCameraList(dir.path(), text);
  auto [read, err] = config::ParseCamerasYAML(dir.path().string());
  ASSERT_FALSE(err) << err.Text() << "\n" << text;
  EXPECT_EQ(read, cameras) << text;
  // No cameras give an empty text, which the "empty file" case reads back as an empty list.
  EXPECT_EQ(config::FormatCamerasYAML({}), "");
}

// Compares the whole list, so an added resolution fails here as well as a changed one.
TEST(CamerasYAMLTest, Resolutions) { EXPECT_EQ(config::resolutions(), std::vector<std::string>{"1280x720"}); }

}  // namespace
