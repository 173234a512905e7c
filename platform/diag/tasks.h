#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"

namespace diag {

// One task of the recorder (a camera session, a client's reader, a
// receive loop, a rotation task, a playlist generator) as the diagnostics
// listener lists it. The handle unregisters the task when it goes.
// Registering and changing state are cheap and thread-safe, but they are
// for state changes, not for every packet.
class Task {
 public:
  Task() = default;  // a handle that stands for no task
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Sets what the task does now ("reading", "waiting for the boundary").
  // The time it entered the state is kept while the state stays the same.
  void SetState(std::string_view state);

  explicit operator bool() const noexcept { return node_ != nullptr; }

  struct Node;

 private:
  friend class Tasks;
  explicit Task(Node* node) : node_(node) {}
  Node* node_ = nullptr;
};

// What the listener shows of one task.
struct TaskInfo {
  std::string camera;  // the camera id; empty for tasks of the whole process
  std::string name;
  std::string state;
  base::WallTime started;
  base::WallTime since;  // when the task entered its state
};

class Tasks {
 public:
  // camera and state must not hold a password: pass the camera id, or a
  // URL that has been redacted. The listener masks anything that looks
  // like user information again, but it is not the first line.
  static Task Register(std::string_view camera, std::string_view name, std::string_view state = "running");

  // Every registered task, ordered by camera, then by start.
  static std::vector<TaskInfo> Snapshot();
};

}  // namespace diag
