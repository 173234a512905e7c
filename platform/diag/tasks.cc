#include "platform/diag/tasks.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace diag {

struct Task::Node {
  std::string camera;
  std::string name;
  base::WallTime started;
  std::mutex mu;  // guards state and since
  std::string state;
  base::WallTime since;
};

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_set<Task::Node*> nodes;
};

Registry& Reg() {
  // Never destroyed: tasks of detached threads may unregister during exit.
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

Task::Task(Task&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Task gone(std::move(*this));
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

Task::~Task() {
  if (node_ == nullptr) return;
  {
    std::lock_guard lock(Reg().mu);
    Reg().nodes.erase(node_);
  }
  delete node_;
}

void Task::SetState(std::string_view state) {
  if (node_ == nullptr) return;
  std::lock_guard lock(node_->mu);
  if (node_->state == state) return;
  node_->state.assign(state);
  node_->since = base::Now();
}

Task Tasks::Register(std::string_view camera, std::string_view name, std::string_view state) {
  auto* node = new Task::Node();
  node->camera.assign(camera);
  node->name.assign(name);
  node->state.assign(state);
  node->started = node->since = base::Now();
  std::lock_guard lock(Reg().mu);
  Reg().nodes.insert(node);
  return Task(node);
}

std::vector<TaskInfo> Tasks::Snapshot() {
  std::vector<TaskInfo> out;
  {
    std::lock_guard lock(Reg().mu);
    out.reserve(Reg().nodes.size());
    for (Task::Node* node : Reg().nodes) {
      TaskInfo info{node->camera, node->name, {}, node->started, {}};
      std::lock_guard node_lock(node->mu);
      info.state = node->state;
      info.since = node->since;
      out.push_back(std::move(info));
    }
  }
  std::sort(out.begin(), out.end(), [](const TaskInfo& a, const TaskInfo& b) {
    if (a.camera != b.camera) return a.camera < b.camera;
    if (a.started != b.started) return a.started < b.started;
    return a.name < b.name;
  });
  return out;
}

}  // namespace diag
