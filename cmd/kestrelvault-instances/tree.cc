/*
 * Keeps the instances' state on disk under the root: the assignment file, and for each instance a
 * numbered directory with its camera list, environment file, link to the shared recordings and
 * pending mark. ReadAssignment and ReadPresent deliver what an earlier run left. MakeTree has to
 * run before WriteAssignment, because WriteFile does not create directories. WriteInstance sets
 * the mark and MarkStarted clears it once the unit was restarted, so an interrupted run shows up
 * in the next ReadPresent.
 */
#include "cmd/kestrelvault-instances/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/config/config.h"
#include "platform/base/read_file.h"
#include "platform/base/syserror.h"

namespace instances {
namespace {

// The instance directory's link to the shared tree, relative so that the
// root can move as a whole.
constexpr const char* kDataLink = "../../data";

fs::path InstancesDir(const fs::path& root) { return root / "instances"; }
fs::path PendingPath(const fs::path& dir) { return dir / "pending"; }
fs::path EnvironmentPath(const fs::path& dir) { return dir / "environment"; }

// Without an owner this does nothing, and the path stays with the user who runs the command.
// lchown changes a symbolic link itself, so chowning the data link leaves the tree behind it
// alone.
base::Error Chown(const fs::path& path, const std::optional<Owner>& owner) {
  if (owner && ::lchown(path.c_str(), owner->uid, owner->gid) != 0) {
    return base::PathError("chown", path.string(), errno);
  }
  return {};
}

// Makes path and its missing parents up to an existing directory.
base::Error MakeDirs(const fs::path& path, const std::optional<Owner>& owner) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // A directory that already exists keeps its owner and mode; only those created below are
    // chowned. stat follows links, so a link to a directory counts as one.
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", path.string(), ENOTDIR);
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto err = MakeDirs(path.parent_path(), owner)) return err;
  }
  // EEXIST is accepted because the directory may have appeared since the stat above.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return base::PathError("mkdir", path.string(), errno);
  return Chown(path, owner);
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the complete new one. Once a step fails, err makes the later ones
// skip, except for the close and the removal of the temporary file.
base::Error WriteFile(const fs::path& path, const std::string& content, mode_t mode,
                      const std::optional<Owner>& owner) {
  const fs::path temp = path.string() + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::PathError("open", temp.string(), errno);
  base::Error err;
  for (size_t done = 0; !err && done < content.size();) {
    // write may take only part of the content, so done advances by what was accepted and the loop
    // goes on from there.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::PathError("write", temp.string(), errno);
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The mode as asked, whatever the umask: a camera list holds passwords.
  if (!err && ::fchmod(fd, mode) != 0) err = base::PathError("chmod", temp.string(), errno);
  // Owner and mode are set before the rename, so the file never stands under its final name with
  // the wrong ones.
  if (!err && owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    err = base::PathError("chown", temp.string(), errno);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing content.
  if (!err && ::fsync(fd) != 0) err = base::PathError("sync", temp.string(), errno);
  if (::close(fd) != 0 && !err) err = base::PathError("close", temp.string(), errno);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = base::PathError("rename", temp.string(), errno);
  if (err) ::unlink(temp.c_str());
  return err;
}

// Nine digits at most keep the number within int, so std::stoi in ReadPresent cannot throw.
// Refusing a leading zero means "07" is not taken for instance 7, whose directory InstanceDir
// names "7".
bool IsInstanceName(const std::string& name) {
  if (name.empty() || name.size() > 9 || name[0] == '0') return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

fs::path AssignmentPath(const fs::path& root) { return InstancesDir(root) / "assignment"; }
fs::path InstanceDir(const fs::path& root, int number) { return InstancesDir(root) / std::to_string(number); }

AssignmentResult ReadAssignment(const fs::path& root) {
  const fs::path path = AssignmentPath(root);
  auto [content, err] = base::ReadWholeFile(path.string());
  if (err) return {{}, err};
  // No content means no earlier assignment and is not an error: Assign then places every camera
  // afresh.
  if (!content) return {};
  auto result = ParseAssignment(*content);
  if (result.err) result.err = base::Error::Wrap(path.string(), result.err);
  return result;
}

PresentResult ReadPresent(const fs::path& root) {
  const fs::path dir = InstancesDir(root);
  std::map<int, Present> present;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return {{}, base::PathError("open", dir.string(), errno)};
  }
  // The names are collected and the directory closed first, so the early returns below cannot leak
  // the handle.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(d)) {
    if (IsInstanceName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const fs::path instance = dir / name;
    struct stat st;
    // lstat does not follow links, so a link with a numeric name is passed over, like a plain
    // file.
    if (::lstat(instance.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Present p;
    auto list = base::ReadWholeFile(config::CamerasYAMLPath(instance.string()));
    if (list.err) return {{}, list.err};
    auto environment = base::ReadWholeFile(EnvironmentPath(instance).string());
    if (environment.err) return {{}, environment.err};
    p.camera_list = std::move(list.content);
    p.environment = std::move(environment.content);
    // Only the existence of the mark counts; its content is not read.
    p.pending = ::lstat(PendingPath(instance).c_str(), &st) == 0;
    present.emplace(std::stoi(name), std::move(p));
  }
  return {std::move(present), base::Error()};
}

base::Error MakeTree(const fs::path& root, const std::optional<Owner>& owner) {
  if (auto err = MakeDirs(root / "data", owner)) return err;
  return MakeDirs(InstancesDir(root), owner);
}

// main calls this before it writes any instance, so a run that breaks off later still leaves the
// groups for the next one to keep.
base::Error WriteAssignment(const fs::path& root, const Assignment& assignment, const std::optional<Owner>& owner) {
  return WriteFile(AssignmentPath(root), FormatAssignment(assignment), 0600, owner);
}

base::Error WriteInstance(const fs::path& root, int number, const Instance& instance,
                          const std::optional<Owner>& owner) {
  const fs::path dir = InstanceDir(root, number);
  const fs::path list = config::CamerasYAMLPath(dir.string());
  if (auto err = MakeDirs(fs::path(list).parent_path(), owner)) return err;
  // Marked before anything changes: a run that ends before the unit was
  // restarted leaves the mark, and the next run restarts it.
  if (auto err = WriteFile(PendingPath(dir), "", 0644, std::nullopt)) return err;

  // Resolved from <root>/instances/N, the link's "../../data" leads to <root>/data.
  const fs::path link = dir / "data";
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0) {
    if (::symlink(kDataLink, link.c_str()) != 0) return base::PathError("symlink", link.string(), errno);
    if (auto err = Chown(link, owner)) return err;
  } else {
    char target[64];
    // readlink adds no terminating zero, so the comparison below uses the returned length.
    // Anything but a link gives -1 and is refused rather than replaced.
    ssize_t n = S_ISLNK(st.st_mode) ? ::readlink(link.c_str(), target, sizeof target) : -1;
    if (n < 0 || std::string_view(target, static_cast<size_t>(n)) != kDataLink) {
      return base::Error::Format("{}: not the link to {} that the instance records through", link.string(), kDataLink);
    }
  }
  // The list holds the cameras' passwords: for the recorder's user only.
  if (auto err = WriteFile(list, instance.camera_list, 0600, owner)) return err;
  return WriteFile(EnvironmentPath(dir), instance.environment, 0644, std::nullopt);
}

// To be called only after the unit was restarted, since this drops the one record that a restart
// is still due. A mark already gone counts as success.
base::Error MarkStarted(const fs::path& root, int number) {
  const fs::path pending = PendingPath(InstanceDir(root, number));
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", pending.string(), errno);
  return {};
}

base::Error RemoveInstance(const fs::path& root, int number) {
  // remove_all takes a symbolic link away without following it: the link
  // to the recording tree goes, the tree stays.
  const fs::path dir = InstanceDir(root, number);
  // With an error_code remove_all reports failure instead of throwing, and a directory that does
  // not exist is no error.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return base::PathError("remove", dir.string(), ec.value());
  return {};
}

}  // namespace instances
