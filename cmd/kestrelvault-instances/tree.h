#pragma once

// The files kestrelvault-instances keeps under the recorder's state
// directory (the root):
//
//   <root>/data/                       the one recording tree
//   <root>/instances/assignment        the group of each camera
//   <root>/instances/<N>/              instance N's -dir:
//     kestrelvault/writer/internal/config/source.yaml   its cameras
//     environment                      read by the unit (its port)
//     data -> ../../data               so that it records into the tree
//     pending                          while its unit is being (re)started

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>

#include "cmd/kestrelvault-instances/groups.h"
#include "platform/base/error.h"

namespace instances {

namespace fs = std::filesystem;

fs::path AssignmentPath(const fs::path& root);
fs::path InstanceDir(const fs::path& root, int number);

// Who owns what is written; nothing: whoever runs the command.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The assignment file; a missing one is an empty assignment.
AssignmentResult ReadAssignment(const fs::path& root);

// The instance directories there are, by number.
struct PresentResult {
  std::map<int, Present> present;
  base::Error err;
};
PresentResult ReadPresent(const fs::path& root);

// Makes <root>/data and <root>/instances where they are missing.
base::Error MakeTree(const fs::path& root, const std::optional<Owner>& owner);
// Each file is written beside its place and renamed over it, so that a
// recorder that starts meanwhile reads the old list or the new one.
base::Error WriteAssignment(const fs::path& root, const Assignment& assignment, const std::optional<Owner>& owner);
// Writes instance number's files and marks it pending.
base::Error WriteInstance(const fs::path& root, int number, const Instance& instance,
                          const std::optional<Owner>& owner);
// Its unit runs on its files: no longer pending.
base::Error MarkStarted(const fs::path& root, int number);
// Removes the instance's directory; the recording tree is left alone.
base::Error RemoveInstance(const fs::path& root, int number);

}  // namespace instances
