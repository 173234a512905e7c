#pragma once

// How kestrelvault-instances lays one camera list out over recorder
// instances, without any I/O: which group each camera is in, what each
// instance's files hold, and what must be done to the instances for the
// files on disk to become those.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "platform/base/error.h"

namespace instances {

// The group of each camera: camera id -> group number, 1 and up. Group N
// is recorded by instance N of the template unit.
using Assignment = std::map<std::string, int>;

// Puts the cameras (their ids) into groups of at most size cameras. A
// camera that was in a group stays there, so adding or removing a camera
// never moves another; only a group that holds more than size cameras
// (size was made smaller) gives up the cameras after its first size ids.
// Every other camera goes, in id order, to the lowest group number that
// has room, numbers left empty by removed cameras included.
Assignment Assign(const Assignment& previous, const std::set<std::string>& ids, int size);

// The assignment file: a comment, then one "<group> <camera id>" line per
// camera, ordered by group and id. Reading skips blank lines and "#"
// comments; any other line that is not a group number, one blank and a
// camera id is refused with its line number.
std::string FormatAssignment(const Assignment& assignment);
struct AssignmentResult {
  Assignment assignment;
  base::Error err;
};
AssignmentResult ParseAssignment(std::string_view text);

// One instance as it should be: its diagnostics port, its cameras and the
// texts of its two files.
struct Instance {
  int port = 0;
  config::CamerasYAML cameras;   // name -> URL
  std::vector<std::string> ids;  // in id order
  std::string camera_list;       // its source.yaml
  std::string environment;       // the environment file the unit reads
};

// The instances of the groups: instance N serves its diagnostics on
// first_port + N - 1. cameras are the ones that were assigned.
struct InstancesResult {
  std::map<int, Instance> instances;
  base::Error err;  // a port above 65535
};
InstancesResult MakeInstances(const config::CamerasYAML& cameras, const Assignment& assignment, int first_port);

// An instance directory as found on disk. A file that is not there reads
// as nothing.
struct Present {
  std::optional<std::string> camera_list;
  std::optional<std::string> environment;
  // An earlier run wrote the files but did not see the unit (re)started.
  bool pending = false;
};

enum class Action {
  kStart,    // no such instance yet
  kRestart,  // its camera list or environment changed
  kStop,     // no camera is left in its group
  kKeep,     // as it should be
};
std::string_view ActionName(Action action);

// What to do to each instance, by number: every wanted and every present
// instance appears once.
std::map<int, Action> Plan(const std::map<int, Instance>& wanted, const std::map<int, Present>& present);

}  // namespace instances
