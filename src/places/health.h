// The health record: one HealthData shared by the capture supervisor, the
// relay link and the run mode, always touched under its mutex. Also the
// health file beside the executable that the updater waits for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tandro {

struct HealthData {
  std::string source;        // capture method
  std::string virtual_area;  // "{w}x{h} от {x},{y}" — the key "virtual" of the report
  std::string area;          // "{w}x{h} на {x},{y}"
  std::string last_error;
  std::optional<std::chrono::steady_clock::time_point> last_frame;
  uint64_t falls = 0;
  uint64_t budget_kb = 0;
  uint64_t path_direct_kb = 0;
  uint64_t path_relay_kb = 0;
  uint32_t screen_width = 0;
  uint32_t screen_height = 0;
  uint32_t fps = 0;
};

class Health {
 public:
  static Health create() { return Health(); }

  // Sets last_error and counts one more fall, under one hold of the lock.
  void note_error(const std::string& text) const;

  // Runs f(HealthData&) under the lock and returns its result.
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->data);
  }

  HealthData snapshot() const {
    return with([](const HealthData& d) { return d; });
  }

 private:
  Health() : shared_(std::make_shared<Shared>()) {}
  struct Shared {
    std::mutex mutex;
    HealthData data;
  };
  std::shared_ptr<Shared> shared_;
};

namespace update {
// Writes "1.58.0\n" to "tandro-health.txt" beside the executable; errors ignored.
void write_health();
}  // namespace update

}  // namespace tandro
