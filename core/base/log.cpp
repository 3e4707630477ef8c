/*
 * Hands log records to one replaceable, process-wide sink. The mutex guards the sink pointer, and
 * an atomic flag beside it lets callers skip formatting without taking the lock.
 */
#include "core/base/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace pelko::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
std::atomic<bool> sink_set{false};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "?";
}

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  sink_set = static_cast<bool>(current_sink);
}

// Relaxed order is enough: write looks at the pointer again under the lock.
bool has_sink() { return sink_set.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    // The copy keeps the sink alive during the call, and calling it unlocked lets a sink log or
    // replace itself without deadlock.
    sink = current_sink;
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace pelko::log
