#include "core/local.hpp"

namespace pelko {

OrderedJson LocalStatus::to_json() const {
  OrderedJson j;
  switch (state) {
    case State::Off: j["state"] = "off"; break;
    case State::Downloading:
      j["state"] = "downloading";
      j["model"] = model;
      j["percent"] = percent;
      break;
    case State::Loading:
      j["state"] = "loading";
      j["model"] = model;
      break;
    case State::Ready:
      j["state"] = "ready";
      j["model"] = model;
      break;
    case State::Error:
      j["state"] = "error";
      j["message"] = message;
      break;
  }
  return j;
}

}  // namespace pelko

#include "core/core.hpp"

namespace pelko {

// The local model is not loaded by this version: every message goes to the project
// manager.
async::awaitable<Core::LocalDecision> Core::local_decide(std::string, std::string) const {
  co_return std::monostate{};
}

}  // namespace pelko

namespace pelko {

async::awaitable<void> Core::start_local() const { co_return; }

}  // namespace pelko
