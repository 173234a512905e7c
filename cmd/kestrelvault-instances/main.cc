// kestrelvault-instances: lays one camera list out over instances of
// kestrelvault-writer@.service, a recorder process per group of cameras,
// so that a camera's failure ends only the process of its group.
//
//   kestrelvault-instances [-group-size 1] [-dry-run]
//
// It splits the list into groups (a camera stays in its group from one
// run to the next), writes each instance's directory, camera list and
// environment under the root, prints which diagnostics port serves which
// cameras, and starts, restarts or stops just the instances whose files
// changed. Every instance records into the one tree <root>/data.

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/kestrelvault-instances/groups.h"
#include "cmd/kestrelvault-instances/tree.h"
#include "internal/config/config.h"
#include "internal/procRTSP/cut_uri.h"
#include "platform/base/error.h"
#include "platform/base/flags.h"
#include "platform/base/syserror.h"
#include "platform/url/url.h"

extern char** environ;

namespace {

using instances::Action;

constexpr int kBadInput = 2;  // command line or camera list
constexpr int kFailed = 1;    // files or systemctl

std::string UnitName(int number) { return "kestrelvault-writer@" + std::to_string(number) + ".service"; }

[[noreturn]] void Exit(int status, const base::Error& err) {
  std::cerr << "kestrelvault-instances: " << err.Text() << "\n";
  std::exit(status);
}

std::optional<int> ParseInt(const std::string& text) {
  int value = 0;
  auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || stop != text.data() + text.size()) return std::nullopt;
  return value;
}

int IntFlag(const std::string& name, const std::string& text, int low, int high) {
  auto value = ParseInt(text);
  if (!value || *value < low || *value > high) {
    Exit(kBadInput, base::Error::Format("invalid value \"{}\" for -{}: a number from {} to {}", text, name, low, high));
  }
  return *value;
}

// The recorder's user owns what is written when the command runs as root
// (the recorder reads its list as that user); otherwise whoever runs it.
std::optional<instances::Owner> OwnerOf(const std::string& user) {
  if (user.empty() || ::geteuid() != 0) return std::nullopt;
  struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) {
    Exit(kFailed,
         base::Error::Format("user \"{}\" not found: create it (systemd-sysusers), or name another with -user", user));
  }
  return instances::Owner{pw->pw_uid, pw->pw_gid};
}

// Runs systemctl with these arguments and the units; its own output goes
// to ours.
base::Error Systemctl(const std::string& systemctl, std::vector<std::string> args, const std::vector<int>& units) {
  for (int n : units) args.push_back(UnitName(n));
  std::vector<std::string> argv = {systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line = argv[0];
  for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  std::cout << line << std::endl;
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  if (int e = ::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ); e != 0) {
    return base::Error::Wrap(line, base::PathError("run", systemctl, e));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::Error::Format("{}: exit status {}", line, WEXITSTATUS(status));
  return base::Error::Format("{}: ended by signal {}", line, WTERMSIG(status));
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = "/var/lib/kestrelvault";
  std::string list;
  std::string group_size = "1";
  std::string first_port = "6061";
  std::string systemctl = "systemctl";
  std::string user = "kestrelvault";
  bool dry_run = false;
  base::FlagSet flags(argc > 0 ? argv[0] : "kestrelvault-instances");
  flags.String("root", &root, "the recorder's state directory, which holds the tree data/ and the instances");
  flags.String("list", &list, "the camera list (default <root>/kestrelvault/writer/internal/config/source.yaml)");
  flags.String("group-size", &group_size, "cameras per instance");
  flags.String("first-port", &first_port, "diagnostics port of instance 1; instance N has this + N - 1");
  flags.String("systemctl", &systemctl, "the systemctl program");
  flags.String("user", &user, "the recorder's user, who owns what is written when run as root (empty: root keeps it)");
  flags.Bool("dry-run", &dry_run, "print what would be done, change nothing");
  auto parsed = flags.Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), std::cerr);
  if (parsed.outcome != base::FlagSet::Outcome::kOk) return parsed.ExitStatus();
  if (!parsed.args.empty()) {
    std::cerr << "unexpected argument: " << parsed.args[0] << "\n";
    flags.PrintUsage(std::cerr);
    return kBadInput;
  }
  const int size = IntFlag("group-size", group_size, 1, 100000);
  const int port = IntFlag("first-port", first_port, 1, 65535);
  if (list.empty()) list = config::CamerasYAMLPath(root);

  // The recorder's own reading and checks of the list, with its messages.
  auto [cameras, list_err] = config::ParseCamerasYAMLFile(list);
  if (list_err) Exit(kBadInput, list_err);
  std::vector<config::CameraID> ids;
  for (const auto& [name, uri] : cameras) {
    // A recorder refuses such a URL at start; refused here, it changes
    // nothing instead of ending its instance over and over.
    if (auto url_err = url::Parse(uri).err) {
      Exit(kBadInput, base::Error::Wrap("camera \"" + name + "\"", base::Error::Wrap("parse URL error", url_err)));
    }
    ids.push_back({name, procRTSP::CutURI(uri)});
  }
  if (auto id_err = config::CheckCameraIDs(root, ids)) Exit(kBadInput, id_err);

  auto [previous, assignment_err] = instances::ReadAssignment(root);
  if (assignment_err) Exit(kFailed, assignment_err);
  std::set<std::string> id_set;
  for (const auto& c : ids) id_set.insert(c.id);
  const instances::Assignment assignment = instances::Assign(previous, id_set, size);
  auto [wanted, instances_err] = instances::MakeInstances(cameras, assignment, port);
  if (instances_err) Exit(kBadInput, instances_err);
  auto [present, present_err] = instances::ReadPresent(root);
  if (present_err) Exit(kFailed, present_err);
  const std::map<int, Action> plan = instances::Plan(wanted, present);
  const std::optional<instances::Owner> owner = OwnerOf(user);

  // Which port serves which cameras, and what becomes of each instance.
  std::vector<int> stop, start;
  for (const auto& [number, action] : plan) {
    std::string line = UnitName(number);
    line.resize(std::max<size_t>(line.size(), 34), ' ');
    line += std::string(instances::ActionName(action));
    if (auto it = wanted.find(number); it != wanted.end()) {
      line.resize(std::max<size_t>(line.size(), 45), ' ');
      line += "port " + std::to_string(it->second.port) + ":";
      for (const std::string& id : it->second.ids) line += " " + url::RedactText(id);
    }
    std::cout << line << "\n";
    if (action == Action::kStop) stop.push_back(number);
    if (action == Action::kStart || action == Action::kRestart) start.push_back(number);
  }
  if (dry_run) {
    std::cout << "dry run: nothing written, no instance started, restarted or stopped" << std::endl;
    return 0;
  }

  if (auto err = instances::MakeTree(root, owner)) Exit(kFailed, err);
  if (auto err = instances::WriteAssignment(root, assignment, owner)) Exit(kFailed, err);
  for (int number : start) {
    if (auto err = instances::WriteInstance(root, number, wanted.at(number), owner)) Exit(kFailed, err);
  }
  // A stopped instance's directory goes once its unit no longer runs on it.
  if (!stop.empty()) {
    if (auto err = Systemctl(systemctl, {"disable", "--now"}, stop)) Exit(kFailed, err);
    for (int number : stop) {
      if (auto err = instances::RemoveInstance(root, number)) Exit(kFailed, err);
    }
  }
  if (!start.empty()) {
    // restart starts a unit that does not run, and restarts one that does.
    if (auto err = Systemctl(systemctl, {"enable"}, start)) Exit(kFailed, err);
    if (auto err = Systemctl(systemctl, {"restart"}, start)) Exit(kFailed, err);
    for (int number : start) {
      if (auto err = instances::MarkStarted(root, number)) Exit(kFailed, err);
    }
  }
  return 0;
}
