// Test support: the log records of one target, as "LEVEL message", for the scope.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log.hpp"

namespace pelko::test {

// Installs a log sink on construction, keeps the records whose target equals the given one, and
// removes the sink on destruction. The sink points at this object, hence no copies; the mutex lets
// other threads log while a test reads.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view text) {
      if (target != target_) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(level)) + " " + std::string(text));
    });
  }
  // Clears the sink rather than putting back an earlier one, so captures do not nest.
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace pelko::test
