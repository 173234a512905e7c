/*
 * Keeps one block of counters per camera in a registry that lasts as long as the process, and
 * copies the figures out for a scrape. ForCamera finds or makes a block under the registry's lock;
 * counting then goes through the returned reference without that lock. Cameras lists the blocks
 * and Read copies one into a Snapshot, the counters by relaxed loads and the request list under
 * the block's own mutex.
 */
#include "platform/metrics/metrics.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <memory>

#include "platform/url/url.h"

namespace metrics {
namespace {

struct Registry {
  // Guards the map only, not the figures inside the blocks.
  std::mutex mu;
  // Ordered by camera id, which is the order of the exposition.
  std::map<std::string, std::unique_ptr<CameraMetrics>, std::less<>> cameras;
};

Registry& Reg() {
  // Never destroyed: sessions on detached threads may still count while
  // the process exits.
  static auto* registry = new Registry();
  return *registry;
}

// A negative span, from an event stored after the caller read the clock, counts as 0.
double Seconds(int64_t ns) { return ns <= 0 ? 0.0 : static_cast<double>(ns) / 1e9; }

}  // namespace

int64_t CoarseNowNs() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

CameraMetrics::CameraMetrics(std::string camera) : camera_(std::move(camera)), registered_ns_(CoarseNowNs()) {}

void CameraMetrics::RequestAnswered(std::string_view method, int status) {
  std::lock_guard lock(requests_mu_);
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [&](const RequestCount& r) { return r.method == method && r.status == status; });
  if (it != requests_.end()) {
    ++it->count;
    return;
  }
  requests_.push_back({std::string(method), status, 1});
  // Keeps the order by method, then status, that Snapshot promises.
  std::sort(requests_.begin(), requests_.end(), [](const RequestCount& a, const RequestCount& b) {
    return a.method != b.method ? a.method < b.method : a.status < b.status;
  });
}

CameraMetrics::Snapshot CameraMetrics::Read(int64_t now_ns) const {
  Snapshot s;
  s.camera = camera_;
  // Clamped to the last enumerator, so the value always has a name in kStateNames.
  s.state = static_cast<State>(std::min<uint8_t>(state_.load(std::memory_order_relaxed), 3));
  s.transport = static_cast<Transport>(std::min<uint8_t>(transport_.load(std::memory_order_relaxed), 2));
  s.packets_received = packets_received_.load(std::memory_order_relaxed);
  s.packets_lost = packets_lost_.load(std::memory_order_relaxed);
  s.access_units_written = access_units_written_.load(std::memory_order_relaxed);
  s.bytes_written = bytes_written_.load(std::memory_order_relaxed);
  s.segments = segments_.load(std::memory_order_relaxed);
  int64_t last_packet = last_packet_ns_.load(std::memory_order_relaxed);
  int64_t last_write = last_write_ns_.load(std::memory_order_relaxed);
  // 0 means no packet yet, so the age runs from registration instead.
  s.since_last_packet = Seconds(now_ns - (last_packet != 0 ? last_packet : registered_ns_));
  s.since_last_write = Seconds(now_ns - (last_write != 0 ? last_write : registered_ns_));
  std::lock_guard lock(requests_mu_);
  s.requests = requests_;
  return s;
}

CameraMetrics& ForCamera(std::string_view camera) {
  // A camera id cut from a URL without a path is the URL's whole
  // authority, user information included.
  std::string label = url::RedactText(camera);
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  auto it = reg.cameras.find(label);
  if (it == reg.cameras.end()) {
    // The block copies the label before the next line moves it into the map as the key.
    auto block = std::make_unique<CameraMetrics>(label);
    it = reg.cameras.emplace(std::move(label), std::move(block)).first;
  }
  return *it->second;
}

CameraMetrics& Unregistered() {
  // Not entered in the registry, so Cameras never lists it.
  static auto* block = new CameraMetrics("");
  return *block;
}

std::vector<const CameraMetrics*> Cameras() {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  std::vector<const CameraMetrics*> out;
  out.reserve(reg.cameras.size());
  for (const auto& [id, block] : reg.cameras) out.push_back(block.get());
  return out;
}

}  // namespace metrics
