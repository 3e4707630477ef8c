// The core's holder of the local model ("system one"): the models a user may choose, the
// loaded model, its state as clients see it, what system one makes of a message and the
// records of its decision log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/json.hpp"

namespace pelko {

class LocalModel;
namespace http_client {
class Abort;
}

// One model of the table the user picks from.
struct ModelSpec {
  std::string id;    // kept in the preference "localModel"
  std::string name;  // shown in every status and log line
  std::string url;
  std::string file;  // in the models folder
  std::uint64_t size = 0;
  bool no_think = false;
  bool operator==(const ModelSpec&) const = default;
};

namespace local {
// The built-in table, in choice order.
extern const std::vector<ModelSpec> MODELS;
}  // namespace local

struct LocalStatus {
  enum class State { Off, Downloading, Loading, Ready, Error };
  State state = State::Off;
  std::string model;    // downloading, loading, ready: the model's display name
  unsigned percent = 0; // downloading
  std::string message;  // error

  static LocalStatus off() { return {}; }
  static LocalStatus downloading(std::string model, unsigned percent) {
    return {State::Downloading, std::move(model), percent, {}};
  }
  static LocalStatus loading(std::string model) {
    return {State::Loading, std::move(model), 0, {}};
  }
  static LocalStatus ready(std::string model) { return {State::Ready, std::move(model), 0, {}}; }
  static LocalStatus error(std::string message) {
    return {State::Error, {}, 0, std::move(message)};
  }
  bool operator==(const LocalStatus&) const = default;
  // "state" first, then the state's own keys.
  OrderedJson to_json() const;
};

// What system one makes of a message it takes on: an answer from the status board, or a
// stop of the workspace's working agents. No triage lets the message through.
namespace local {
struct Answer {
  std::string text;
  bool operator==(const Answer&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
}  // namespace local
using Triage = std::variant<local::Answer, local::Stop>;

// One line of the decision log "system-one.jsonl".
struct LogLine {
  std::uint64_t ts = 0;
  std::string workspace_id;
  std::string text;
  std::string verdict;
  float confidence = 0;
  std::vector<std::pair<std::string, float>> probabilities;
  std::string action;  // "answered", "stop" or "request"

  // Compact, keys in declared order, floats in their shortest 32-bit form (null when not
  // finite).
  std::string to_json() const;
};

struct Local {
  std::mutex model_mutex;
  std::shared_ptr<LocalModel> model;
  mutable std::mutex status_mutex;
  LocalStatus status;
  // Behind status_mutex: each run of start_local and each choice of the user takes the next
  // one; a run whose generation is no longer the latest changes nothing any more.
  std::uint64_t generation = 0;
  // Behind status_mutex: the stop of the latest run's download while it runs. A new
  // generation aborts it, so that the run it replaces winds down at once even when its server
  // has gone silent.
  std::shared_ptr<http_client::Abort> download;
  // One model job at a time.
  async::AsyncMutex run_lock;
  // One run of start_local at a time, so that two never write one ".part" file: a newer one
  // waits for the older to wind down.
  async::AsyncMutex run_life;

  // Fixed for the life of the core; tests replace them before anything runs.
  std::vector<ModelSpec> models = local::MODELS;
  std::chrono::steady_clock::duration job_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(20);
  // A download that receives no byte for this long fails.
  std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(60);
  // Called under status_mutex with each new status, in order: tests follow a run with it.
  std::function<void(const LocalStatus&)> watch;

  LocalStatus current_status() const {
    std::lock_guard lock(status_mutex);
    return status;
  }
  std::shared_ptr<LocalModel> loaded() {
    std::lock_guard lock(model_mutex);
    return model;
  }
};

}  // namespace pelko
