// kestrelvault-instances as an operator runs it, with a systemctl that
// only notes what it is asked: a camera list laid out over instance
// directories, changed step by step, and only the instances whose files
// changed started, restarted or stopped.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ShellQuote;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> calls;  // systemctl's arguments, one call a line
};

class InstancesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    fs::create_directories(root_);
    // Notes its arguments; fails when the first one is $FAIL.
    testsupport::WriteFile(tmp_.path() / "systemctl", "#!/bin/sh\necho \"$*\" >> " +
                                                          ShellQuote((tmp_.path() / "calls").string()) +
                                                          "\n[ \"$1\" = \"$FAIL\" ] && exit 1\nexit 0\n");
    fs::permissions(tmp_.path() / "systemctl", fs::perms::owner_all);
  }

  void WriteList(const std::string& yaml) { e2e::WriteCameraList(root_, yaml); }

  Result Run(const std::vector<std::string>& args, const std::string& fail = "") {
    std::string command = "FAIL=" + ShellQuote(fail) + " " +
                          ShellQuote((testsupport::BuildDir() / "kestrelvault-instances").string()) + " -root " +
                          ShellQuote(root_.string()) + " -systemctl " +
                          ShellQuote((tmp_.path() / "systemctl").string()) + " -user=";
    for (const auto& a : args) command += " " + ShellQuote(a);
    fs::remove(tmp_.path() / "calls");
    auto r = testsupport::Run("(" + command + " 2>" + ShellQuote((tmp_.path() / "err").string()) + ")");
    Result result{r.status, r.output, testsupport::ReadFile(tmp_.path() / "err"), {}};
    if (fs::exists(tmp_.path() / "calls"))
      result.calls = testsupport::Lines(testsupport::ReadFile(tmp_.path() / "calls"));
    return result;
  }

  fs::path Instance(int n) const { return root_ / "instances" / std::to_string(n); }
  std::string ListOf(int n) const { return testsupport::ReadFile(e2e::CameraListPath(Instance(n))); }

  testsupport::TempDir tmp_;
  fs::path root_;
};

// One step of an operator's day: the list as it is now, and what the
// command prints and asks of systemctl.
struct Step {
  const char* what;
  std::string list;
  std::vector<std::string> args;
  std::string out;
  std::vector<std::string> calls;
};

std::string Units(const std::vector<int>& numbers) {
  std::string text;
  for (int n : numbers) text += " kestrelvault-writer@" + std::to_string(n) + ".service";
  return text;
}

TEST_F(InstancesCommand, OnlyTheInstancesWhoseListChanged) {
  const std::string a = "a: rtsp://admin:Kq3x9Tz@192.0.2.1/cam1\n";
  const std::string b = "b: rtsp://192.0.2.2/cam2\n";
  const std::string b2 = "b: rtsp://viewer:Hn5Lw2@192.0.2.2/cam2\n";
  const std::string c = "c: rtsp://192.0.2.3/cam0\n";
  const std::string d = "d: rtsp://192.0.2.4/cam9\n";
  const std::vector<Step> steps = {
      {"first run",
       a + b,
       {},
       "kestrelvault-writer@1.service     start      port 6061: cam1\n"
       "kestrelvault-writer@2.service     start      port 6062: cam2\n"
       "SYSTEMCTL enable" +
           Units({1, 2}) +
           "\n"
           "SYSTEMCTL restart" +
           Units({1, 2}) + "\n",
       {"enable" + Units({1, 2}), "restart" + Units({1, 2})}},
      {"same list",
       a + b,
       {},
       "kestrelvault-writer@1.service     unchanged  port 6061: cam1\n"
       "kestrelvault-writer@2.service     unchanged  port 6062: cam2\n",
       {}},
      // cam0 sorts first and still moves nobody.
      {"a camera added",
       c + a + b,
       {},
       "kestrelvault-writer@1.service     unchanged  port 6061: cam1\n"
       "kestrelvault-writer@2.service     unchanged  port 6062: cam2\n"
       "kestrelvault-writer@3.service     start      port 6063: cam0\n"
       "SYSTEMCTL enable" +
           Units({3}) +
           "\n"
           "SYSTEMCTL restart" +
           Units({3}) + "\n",
       {"enable" + Units({3}), "restart" + Units({3})}},
      {"a password changed",
       c + a + b2,
       {},
       "kestrelvault-writer@1.service     unchanged  port 6061: cam1\n"
       "kestrelvault-writer@2.service     restart    port 6062: cam2\n"
       "kestrelvault-writer@3.service     unchanged  port 6063: cam0\n"
       "SYSTEMCTL enable" +
           Units({2}) +
           "\n"
           "SYSTEMCTL restart" +
           Units({2}) + "\n",
       {"enable" + Units({2}), "restart" + Units({2})}},
      {"a camera removed",
       c + b2,
       {},
       "kestrelvault-writer@1.service     stop\n"
       "kestrelvault-writer@2.service     unchanged  port 6062: cam2\n"
       "kestrelvault-writer@3.service     unchanged  port 6063: cam0\n"
       "SYSTEMCTL disable --now" +
           Units({1}) + "\n",
       {"disable --now" + Units({1})}},
      {"dry run",
       c + b2 + d,
       {"-dry-run"},
       "kestrelvault-writer@1.service     start      port 6061: cam9\n"
       "kestrelvault-writer@2.service     unchanged  port 6062: cam2\n"
       "kestrelvault-writer@3.service     unchanged  port 6063: cam0\n"
       "dry run: nothing written, no instance started, restarted or stopped\n",
       {}},
      {"the freed group taken",
       c + b2 + d,
       {},
       "kestrelvault-writer@1.service     start      port 6061: cam9\n"
       "kestrelvault-writer@2.service     unchanged  port 6062: cam2\n"
       "kestrelvault-writer@3.service     unchanged  port 6063: cam0\n"
       "SYSTEMCTL enable" +
           Units({1}) +
           "\n"
           "SYSTEMCTL restart" +
           Units({1}) + "\n",
       {"enable" + Units({1}), "restart" + Units({1})}},
      // Groups of two: cam0 and cam9 join the groups of others, which
      // restarts those; nobody leaves a group.
      {"groups of two",
       c + b2 + d + "e: rtsp://192.0.2.5/cam5\n",
       {"-group-size", "2"},
       "kestrelvault-writer@1.service     restart    port 6061: cam5 cam9\n"
       "kestrelvault-writer@2.service     unchanged  port 6062: cam2\n"
       "kestrelvault-writer@3.service     unchanged  port 6063: cam0\n"
       "SYSTEMCTL enable" +
           Units({1}) +
           "\n"
           "SYSTEMCTL restart" +
           Units({1}) + "\n",
       {"enable" + Units({1}), "restart" + Units({1})}},
  };
  const std::string systemctl = (tmp_.path() / "systemctl").string();
  // The recording tree is never touched by the command.
  fs::create_directories(root_ / "data/cam1/1280x720");
  testsupport::WriteFile(root_ / "data/cam1/1280x720/Media.m3u8", "#EXTM3U\n");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    WriteList(step.list);
    std::string before =
        fs::exists(root_ / "instances") ? testsupport::Run("ls -lR " + ShellQuote(root_.string())).output : "";
    Result r = Run(step.args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = step.out;
    for (size_t at; (at = out.find("SYSTEMCTL")) != std::string::npos;) out.replace(at, 9, systemctl);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.calls, step.calls);
    if (step.args == std::vector<std::string>{"-dry-run"}) {
      EXPECT_EQ(testsupport::Run("ls -lR " + ShellQuote(root_.string())).output, before);
    }
  }
  EXPECT_FALSE(fs::exists(Instance(4)));
  EXPECT_EQ(testsupport::ReadFile(root_ / "data/cam1/1280x720/Media.m3u8"), "#EXTM3U\n");
  EXPECT_EQ(ListOf(1), "\"d\": \"rtsp://192.0.2.4/cam9\"\n\"e\": \"rtsp://192.0.2.5/cam5\"\n");
  EXPECT_EQ(ListOf(2), "\"b\": \"rtsp://viewer:Hn5Lw2@192.0.2.2/cam2\"\n");
  EXPECT_EQ(ListOf(3), "\"c\": \"rtsp://192.0.2.3/cam0\"\n");
  EXPECT_EQ(testsupport::ReadFile(Instance(3) / "environment"),
            "# Written by kestrelvault-instances.\nKESTRELVAULT_DIAGNOSTICS_PORT=6063\n");
  EXPECT_EQ(fs::read_symlink(Instance(3) / "data"), "../../data");
  EXPECT_TRUE(fs::equivalent(Instance(3) / "data", root_ / "data"));
  EXPECT_FALSE(fs::exists(Instance(3) / "pending"));
  // Passwords: the lists and the assignment for their owner only.
  for (const fs::path& p : {e2e::CameraListPath(Instance(2)), root_ / "instances/assignment"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
  }
}

TEST_F(InstancesCommand, AnInstanceWhoseRestartFailedIsRestartedNextTime) {
  WriteList("a: rtsp://192.0.2.1/cam1\nb: rtsp://192.0.2.2/cam2\n");
  Result failed = Run({}, "restart");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "kestrelvault-instances: " + (tmp_.path() / "systemctl").string() + " restart" + Units({1, 2}) +
                            ": exit status 1\n");
  EXPECT_TRUE(fs::exists(Instance(1) / "pending"));
  Result again = Run({});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.calls, (std::vector<std::string>{"enable" + Units({1, 2}), "restart" + Units({1, 2})}));
  EXPECT_FALSE(fs::exists(Instance(1) / "pending"));
  EXPECT_TRUE(Run({}).calls.empty());

  // A stop that fails keeps the instance, to be stopped next time.
  WriteList("b: rtsp://192.0.2.2/cam2\n");
  EXPECT_EQ(Run({}, "disable").status, 1);
  EXPECT_TRUE(fs::exists(Instance(1)));
  EXPECT_EQ(Run({}).calls, std::vector<std::string>{"disable --now" + Units({1})});
  EXPECT_FALSE(fs::exists(Instance(1)));
}

TEST_F(InstancesCommand, FilesBelongToTheRecordersUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root hands files to another user";
  WriteList("a: rtsp://192.0.2.1/cam1\n");
  auto r = testsupport::Run(ShellQuote((testsupport::BuildDir() / "kestrelvault-instances").string()) + " -root " +
                            ShellQuote(root_.string()) + " -systemctl " +
                            ShellQuote((tmp_.path() / "systemctl").string()) + " -user nobody");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const fs::path& p : {root_ / "data", Instance(1), e2e::CameraListPath(Instance(1))}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(testsupport::Run("stat -c %U " + ShellQuote(p.string())).output, "nobody\n") << p;
  }
  r = testsupport::Run(ShellQuote((testsupport::BuildDir() / "kestrelvault-instances").string()) + " -root " +
                       ShellQuote(root_.string()) + " -user no-such-user-here");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output,
            "kestrelvault-instances: user \"no-such-user-here\" not found: create it (systemd-sysusers), or name "
            "another with -user\n");
}

// A list of the wrong form: the recorder's own message, nothing written,
// nothing asked of systemctl.
struct BadList {
  const char* name;
  std::string yaml;    // nothing: no list at all
  std::string prefix;  // what the command puts before the recorder's text
};
void PrintTo(const BadList& c, std::ostream* os) { *os << c.name; }

class InstancesCommandBadList : public InstancesCommand, public testing::WithParamInterface<BadList> {};

TEST_P(InstancesCommandBadList, TheRecordersMessage) {
  const BadList& c = GetParam();
  if (c.yaml != "-") WriteList(c.yaml);
  Result r = Run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.calls.empty());
  EXPECT_FALSE(fs::exists(root_ / "instances"));

  e2e::RecorderOptions options;
  options.lead_seconds.reset();
  options.env["KESTRELVAULT_DIAGNOSTICS_PORT"] = std::to_string(e2e::ClosedPort());
  e2e::Recorder rec(root_, options);
  ASSERT_EQ(rec.Wait(10s), 2) << rec.Stderr();
  ASSERT_FALSE(rec.PanicText().empty()) << rec.Stderr();
  EXPECT_EQ(r.err, "kestrelvault-instances: " + c.prefix + rec.PanicText() + "\n");
  EXPECT_EQ(r.err.find("Kq3x9Tz"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lists, InstancesCommandBadList,
                         testing::Values(BadList{"Missing", "-", ""}, BadList{"Sequence", "- rtsp://h/a\n", ""},
                                         BadList{"NameTwice", "a: rtsp://h/1\nb: rtsp://h/2\na: rtsp://h/3\n", ""},
                                         BadList{"NoURL", "a:\n", ""}, BadList{"NotYAML", "a: b: rtsp://h/1\n", ""},
                                         BadList{"SameId", "a: rtsp://h/x\nb: rtsp://admin:Kq3x9Tz@g/x\n", ""},
                                         BadList{"EmptyId", "a: rtsp://h/\n", ""},
                                         // The recorder refuses it when its session starts.
                                         BadList{"NotRTSP", "a: http://h/x\n", "camera \"a\": "},
                                         BadList{"Opaque", "a: rtsp:admin:Kq3x9Tz@h\n", "camera \"a\": "}),
                         [](const testing::TestParamInfo<BadList>& info) { return std::string(info.param.name); });

}  // namespace
