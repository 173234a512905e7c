/*
 * Works out which numbered group each camera belongs to and what must happen to the instance of
 * each group. The previous assignment, parsed from text, goes into Assign; its result is both
 * formatted for saving and handed to MakeInstances, whose texts Plan compares with those found on
 * disk. The functions share no state, and those that can fail return an empty result beside the
 * error.
 */
#include "cmd/kestrelvault-instances/groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/procRTSP/cut_uri.h"

namespace instances {
namespace {

constexpr std::string_view kAssignmentHeader =
    "# The group of each camera, by camera id, kept by kestrelvault-instances so\n"
    "# that a camera stays in its group when others come and go. Group N is\n"
    "# recorded by kestrelvault-writer@N.service.\n";

}  // namespace

// Two passes, so that each camera entitled to its old group is counted before free places are
// handed out. With size 2, previous a:1 b:1 c:1 d:2 and ids a to e, the first pass keeps a, b and
// d; the second puts c into group 2 and e into group 3. size must be at least 1, or the search for
// room never ends.
Assignment Assign(const Assignment& previous, const std::set<std::string>& ids, int size) {
  Assignment result;
  std::map<int, int> count;
  for (const std::string& id : ids) {
    auto it = previous.find(id);
    if (it != previous.end() && count[it->second] < size) {
      result[id] = it->second;
      ++count[it->second];
    }
  }
  for (const std::string& id : ids) {
    if (result.contains(id)) continue;
    int group = 1;
    while (count[group] >= size) ++group;
    result[id] = group;
    ++count[group];
  }
  return result;
}

std::string FormatAssignment(const Assignment& assignment) {
  std::map<int, std::set<std::string>> groups;
  for (const auto& [id, group] : assignment) groups[group].insert(id);
  std::string out(kAssignmentHeader);
  for (const auto& [group, ids] : groups) {
    for (const std::string& id : ids) out += fmt::format("{} {}\n", group, id);
  }
  return out;
}

AssignmentResult ParseAssignment(std::string_view text) {
  Assignment assignment;
  int line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // On a last line without a newline end is npos, and substr takes the rest of the text.
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    int group = 0;
    auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), group);
    size_t digits = static_cast<size_t>(stop - line.data());
    // "12 cam" gives digits 2 and an id from index 3; "12 " is refused, as nothing follows the
    // blank. The length test must come before line[digits], which could otherwise read past the
    // view.
    if (ec != std::errc() || group < 1 || line[0] == '+' || digits + 1 >= line.size() || line[digits] != ' ') {
      return {{}, base::Error::Format("line {}: not a group number, a blank and a camera id", line_number)};
    }
    std::string id(line.substr(digits + 1));
    if (!assignment.emplace(id, group).second) {
      return {{}, base::Error::Format("line {}: camera id \"{}\" is given twice", line_number, id)};
    }
  }
  return {std::move(assignment), base::Error()};
}

InstancesResult MakeInstances(const config::CamerasYAML& cameras, const Assignment& assignment, int first_port) {
  std::map<int, Instance> instances;
  for (const auto& [name, uri] : cameras) {
    std::string id = procRTSP::CutURI(uri);
    auto it = assignment.find(id);
    if (it == assignment.end()) continue;
    Instance& instance = instances[it->second];
    instance.cameras.emplace(name, uri);
    instance.ids.push_back(std::move(id));
  }
  for (auto& [number, instance] : instances) {
    // With first_port 6061, group 3 gets port 6063 even if group 2 is empty.
    instance.port = first_port + number - 1;
    if (instance.port > 65535) {
      return {{},
              base::Error::Format("instance {}: its diagnostics port {} is above 65535 (give a lower -first-port)",
                                  number, instance.port)};
    }
    std::sort(instance.ids.begin(), instance.ids.end());
    instance.camera_list = config::FormatCamerasYAML(instance.cameras);
    // Plan compares this whole text, so even a new wording of its comment line restarts the
    // existing instances on the next run.
    instance.environment = fmt::format(
        "# Written by kestrelvault-instances.\n"
        "KESTRELVAULT_DIAGNOSTICS_PORT={}\n",
        instance.port);
  }
  return {std::move(instances), base::Error()};
}

std::string_view ActionName(Action action) {
  switch (action) {
    case Action::kStart:
      return "start";
    case Action::kRestart:
      return "restart";
    case Action::kStop:
      return "stop";
    case Action::kKeep:
      return "unchanged";
  }
  return "";
}

// A file missing on disk is an empty optional, which equals no string, so it leads to a restart as
// well.
std::map<int, Action> Plan(const std::map<int, Instance>& wanted, const std::map<int, Present>& present) {
  std::map<int, Action> plan;
  for (const auto& [number, instance] : wanted) {
    auto it = present.find(number);
    if (it == present.end()) {
      plan[number] = Action::kStart;
    } else if (it->second.pending || it->second.camera_list != instance.camera_list ||
               it->second.environment != instance.environment) {
      plan[number] = Action::kRestart;
    } else {
      plan[number] = Action::kKeep;
    }
  }
  for (const auto& [number, files] : present) {
    if (!wanted.contains(number)) plan[number] = Action::kStop;
  }
  return plan;
}

}  // namespace instances
