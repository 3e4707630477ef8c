// The core's holder of the local model ("system one") and its state as clients see it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/base/async.hpp"
#include "core/base/json.hpp"

namespace pelko {

class LocalModel;

struct LocalStatus {
  enum class State { Off, Downloading, Loading, Ready, Error };
  State state = State::Off;
  std::string model;    // downloading, loading, ready: the model's display name
  unsigned percent = 0; // downloading
  std::string message;  // error

  static LocalStatus off() { return {}; }
  bool operator==(const LocalStatus&) const = default;
  // "state" first, then the state's own keys.
  OrderedJson to_json() const;
};

struct Local {
  std::mutex model_mutex;
  std::shared_ptr<LocalModel> model;
  mutable std::mutex status_mutex;
  LocalStatus status;
  // One model job at a time.
  async::AsyncMutex run_lock;

  LocalStatus current_status() const {
    std::lock_guard lock(status_mutex);
    return status;
  }
};

}  // namespace pelko
