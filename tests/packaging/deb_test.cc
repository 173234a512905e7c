// The Debian package on this machine: built from this build by CPack,
// checked by lintian, installed with dpkg, the demo camera recorded by the
// unit's own command line as the unit's user, the retention unit's command
// run, installed again over itself (an upgrade), and purged, after which
// nothing of it is left. The machine is CI's own: whatever happens, the
// test purges what it installed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

namespace packaging_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ShellQuote;

constexpr const char* kPackage = "kestrelvault-writer";

bool Installed(const std::string& package) {
  return testsupport::Run("dpkg-query -W -f='${Status}' " + package + " 2>/dev/null | grep -q 'install ok installed'")
             .status == 0;
}

// dpkg, waiting for the lock while another installation on the machine
// holds it.
testsupport::CommandResult Dpkg(const std::string& args) {
  testsupport::CommandResult r;
  for (int i = 0; i < 60; ++i) {
    r = testsupport::Run("dpkg " + args + " 2>&1");
    if (r.status == 0 || r.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(2s);
  }
  return r;
}

// The value of a key of a unit file's [Service] section, the last one.
std::string UnitValue(const std::string& unit, const std::string& key) {
  std::string value;
  for (const std::string& line : testsupport::Lines(unit)) {
    if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
  }
  return value;
}

class DebianPackage : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root: skipped";
    for (const char* tool : {"dpkg", "cpack", "lintian", "systemd-analyze", "setpriv", "readelf"}) {
      if (testsupport::Run(std::string("command -v ") + tool + " >/dev/null").status != 0) {
        GTEST_SKIP() << tool << " is not installed (scripts/setup installs it): skipped";
      }
    }
    if (Installed(kPackage) || getpwnam("kestrelvault") != nullptr || fs::exists("/var/lib/kestrelvault")) {
      GTEST_SKIP() << "the package, its user or /var/lib/kestrelvault is on this machine already: not touched";
    }
    // One installing test at a time on the machine (builds of other
    // worktrees run this test too).
    lock_ = open("/run/lock/kestrelvault-deb-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(flock(lock_, LOCK_EX), 0);
    if (Installed(kPackage) || getpwnam("kestrelvault") != nullptr) GTEST_SKIP() << "installed meanwhile: skipped";
    armed_ = true;
  }
  void TearDown() override {
    if (armed_) {
      // Whatever the test left: gone, as a purge leaves it.
      Dpkg("--purge kestrelvault-writer-dbgsym kestrelvault-writer");
      testsupport::Run(
          "rm -rf /var/lib/kestrelvault /etc/kestrelvault; userdel kestrelvault 2>/dev/null; groupdel kestrelvault "
          "2>/dev/null");
    }
    if (lock_ >= 0) close(lock_);
  }

  testsupport::TempDir tmp_;
  int lock_ = -1;
  bool armed_ = false;
};

TEST_F(DebianPackage, InstallsRecordsUpgradesAndPurgesCleanly) {
  // Built from this build's tree as scripts/package builds it.
  fs::path out = tmp_.path() / "deb";
  testsupport::CommandResult built = testsupport::Run("cd " + ShellQuote(testsupport::BuildDir().string()) +
                                                      " && cpack -G DEB -B " + ShellQuote(out.string()) + " 2>&1");
  ASSERT_EQ(built.status, 0) << built.output;
  fs::path deb, ddeb;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".deb") deb = e.path();
    if (e.path().extension() == ".ddeb") ddeb = e.path();
  }
  ASSERT_FALSE(deb.empty()) << built.output;
  ASSERT_FALSE(ddeb.empty()) << built.output;
  testsupport::CommandResult fixed =
      testsupport::Run(ShellQuote((testsupport::SourceDir() / "packaging/debian/fix-dbgsym").string()) + " " +
                       ShellQuote(ddeb.string()) + " 2>&1");
  ASSERT_EQ(fixed.status, 0) << fixed.output;

  // lintian: no error and no warning. (Informational tags remain for this
  // build, which is not built with Debian's hardening flags as
  // scripts/package builds.)
  testsupport::CommandResult lint =
      testsupport::Run("lintian --pedantic " + ShellQuote(deb.string()) + " " + ShellQuote(ddeb.string()) + " 2>&1");
  for (const std::string& line : testsupport::Lines(lint.output)) {
    EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
  }

  // Stripped, with the debug information in the -dbgsym package under the
  // binary's build id.
  fs::path unpacked = tmp_.path() / "unpacked";
  ASSERT_EQ(testsupport::Run("dpkg-deb -x " + ShellQuote(deb.string()) + " " + ShellQuote(unpacked.string())).status,
            0);
  // Every path of both packages.
  std::vector<std::string> files;
  for (const fs::path& p : {deb, ddeb}) {
    for (const std::string& line :
         testsupport::Lines(testsupport::Run("dpkg-deb -c " + ShellQuote(p.string())).output)) {
      files.push_back(line);
    }
  }
  for (const char* bin : {"kestrelvault-writer", "kestrelvault-retention", "kestrelvault-instances"}) {
    fs::path path = unpacked / "usr/bin" / bin;
    ASSERT_TRUE(fs::exists(path)) << bin;
    std::string sections = testsupport::Run("readelf -S " + ShellQuote(path.string())).output;
    EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << bin << " is not stripped";
    std::smatch id;
    std::string notes = testsupport::Run("readelf -n " + ShellQuote(path.string())).output;
    ASSERT_TRUE(std::regex_search(notes, id, std::regex("Build ID: ([0-9a-f]{2})([0-9a-f]+)"))) << notes;
    std::string debug_file = "usr/lib/debug/.build-id/" + id[1].str() + "/" + id[2].str() + ".debug";
    EXPECT_NE(testsupport::Run("dpkg-deb -c " + ShellQuote(ddeb.string())).output.find(debug_file), std::string::npos)
        << bin << ": " << debug_file;
  }

  // What of the package's paths is there before: directories shared with
  // other packages (/etc/nginx/sites-available, /usr/lib/sysusers.d, ...).
  std::set<std::string> before;
  for (const std::string& line : files) {
    std::string path = line.substr(line.find("./") + 1);
    path = path.substr(0, path.find(" -> "));
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!path.empty() && fs::symlink_status(path).type() != fs::file_type::not_found) before.insert(path);
  }

  testsupport::CommandResult install = Dpkg("-i " + ShellQuote(deb.string()) + " " + ShellQuote(ddeb.string()));
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_TRUE(Installed(kPackage));

  // The user and the directories it owns.
  struct passwd* pw = getpwnam("kestrelvault");
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  EXPECT_EQ(std::string(pw->pw_dir), "/var/lib/kestrelvault");
  EXPECT_EQ(std::string(pw->pw_shell), "/usr/sbin/nologin");
  struct Dir {
    const char* path;
    mode_t mode;
  };
  for (const Dir& d : {Dir{"/var/lib/kestrelvault", 0755}, Dir{"/var/lib/kestrelvault/data", 0755},
                       Dir{"/var/lib/kestrelvault/kestrelvault/writer/internal/config", 0750}}) {
    struct stat st;
    ASSERT_EQ(stat(d.path, &st), 0) << d.path;
    EXPECT_EQ(st.st_uid, uid) << d.path;
    EXPECT_EQ(st.st_mode & 07777, d.mode) << d.path;
  }
  EXPECT_TRUE(fs::exists("/etc/kestrelvault/retention.conf"));
  EXPECT_TRUE(fs::is_symlink("/etc/systemd/system/timers.target.wants/kestrelvault-retention.timer"));

  // The installed units as systemd reads them.
  const fs::path units = "/usr/lib/systemd/system";
  for (const char* unit : {"kestrelvault-writer.service", "kestrelvault-writer@1.service",
                           "kestrelvault-retention.service", "kestrelvault-retention.timer"}) {
    testsupport::CommandResult v =
        testsupport::Run("systemd-analyze verify " + ShellQuote((units / unit).string()) + " 2>&1");
    EXPECT_EQ(v.status, 0) << unit << ": " << v.output;
    EXPECT_EQ(v.output, "") << unit;
  }

  // The demo camera recorded the way the unit runs the recorder: its
  // ExecStart, as its user, in its working directory, with its umask and
  // environment (systemd is not the init here, so the test plays it).
  std::string unit = testsupport::ReadFile(units / "kestrelvault-writer.service");
  std::string exec = UnitValue(unit, "ExecStart");
  ASSERT_EQ(exec, "/usr/bin/kestrelvault-writer -dir /var/lib/kestrelvault");
  ASSERT_EQ(UnitValue(unit, "User"), "kestrelvault");
  auto camera = e2e::Camera::Democam();
  fs::path list = "/var/lib/kestrelvault/kestrelvault/writer/internal/config/source.yaml";
  testsupport::WriteFile(list, e2e::CameraListYAML({{"demo", camera->Url()}}));
  ASSERT_EQ(chown(list.c_str(), uid, pw->pw_gid), 0);
  ASSERT_EQ(chmod(list.c_str(), 0600), 0);
  double start = std::chrono::duration<double>((e2e::NextMinute() - 3s).time_since_epoch()).count();
  {
    testsupport::Process recorder(testsupport::Process::Options{
        {"/usr/bin/setpriv", "--reuid=kestrelvault", "--regid=kestrelvault", "--init-groups", "--", "/bin/sh", "-c",
         "umask " + UnitValue(unit, "UMask") + " && cd " + UnitValue(unit, "WorkingDirectory") + " && exec " + exec},
        {{"TCMALLOC_SAMPLE_PARAMETER", "524288"},
         {"KESTRELVAULT_TEST_WALL_CLOCK", std::to_string(start)},
         {"KESTRELVAULT_DIAGNOSTICS_PORT", std::to_string(e2e::ClosedPort())}},
        "",
        true});
    std::vector<fs::path> segments = e2e::WaitForSegments("/var/lib/kestrelvault", camera->Id(), 1, 30s);
    ASSERT_EQ(segments.size(), 1u) << recorder.Stdout();
    struct stat st;
    ASSERT_EQ(stat(segments[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    recorder.Signal(SIGTERM);
    EXPECT_EQ(recorder.Wait(10s), 128 + SIGTERM) << recorder.Stdout();
    EXPECT_TRUE(e2e::WholeTsPackets(segments[0]));
    // The segment is listed once it is closed: by the last pass at exit,
    // which ends the playlist.
    std::string playlist =
        testsupport::ReadFile(e2e::SegmentDir("/var/lib/kestrelvault", camera->Id()) / "Media.m3u8");
    EXPECT_NE(playlist.find("./" + segments[0].filename().string() + "\n#EXT-X-ENDLIST\n"), std::string::npos)
        << playlist << recorder.Stdout();
  }

  // One retention pass by the retention unit's command line and the limits
  // of its configuration file, as its user.
  std::string retention_unit = testsupport::ReadFile(units / "kestrelvault-retention.service");
  std::string retention_exec = UnitValue(retention_unit, "ExecStart");
  ASSERT_NE(retention_exec.find("$KV_RETENTION_LIMITS"), std::string::npos) << retention_exec;
  testsupport::CommandResult pass =
      testsupport::Run("/usr/bin/setpriv --reuid=kestrelvault --regid=kestrelvault --init-groups -- /bin/sh -c " +
                       ShellQuote(". /etc/kestrelvault/retention.conf && exec " + retention_exec) + " 2>&1");
  EXPECT_EQ(pass.status, 0) << pass.output;
  EXPECT_TRUE(std::regex_search(pass.output, std::regex("retention: 1 segments of 1 cameras; deleted 0 segments")))
      << pass.output;

  // Installed again over itself: the upgrade path of the scripts keeps the
  // user, its files and the recording.
  testsupport::CommandResult again = Dpkg("-i " + ShellQuote(deb.string()));
  ASSERT_EQ(again.status, 0) << again.output;
  ASSERT_NE(getpwnam("kestrelvault"), nullptr);
  EXPECT_EQ(getpwnam("kestrelvault")->pw_uid, uid);
  EXPECT_EQ(e2e::Segments("/var/lib/kestrelvault", camera->Id()).size(), 1u);
  EXPECT_TRUE(fs::exists(list));

  testsupport::CommandResult purge = Dpkg("--purge kestrelvault-writer-dbgsym kestrelvault-writer");
  ASSERT_EQ(purge.status, 0) << purge.output;
  EXPECT_FALSE(Installed(kPackage));
  EXPECT_EQ(getpwnam("kestrelvault"), nullptr);
  EXPECT_EQ(testsupport::Run("getent group kestrelvault").status, 2);
  for (const char* path :
       {"/var/lib/kestrelvault", "/etc/kestrelvault", "/etc/nginx/sites-available/kestrelvault",
        "/usr/share/kestrelvault-writer", "/usr/share/doc/kestrelvault-writer", "/usr/lib/debug/.build-id"}) {
    EXPECT_FALSE(fs::exists(path) && !before.count(path)) << path << " is left";
  }
  EXPECT_EQ(testsupport::Run("find /etc/systemd/system -name 'kestrelvault*'").output, "");
  for (const std::string& line : files) {
    std::string path = line.substr(line.find("./") + 1);
    path = path.substr(0, path.find(" -> "));  // a link's target
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path == "/") continue;
    EXPECT_EQ(fs::symlink_status(path).type() != fs::file_type::not_found, before.count(path) == 1) << path;
  }
}

}  // namespace
}  // namespace packaging_test
