// Test support: a paired phone beside the window, the independent WSS client of the RPC door's
// checks (support/phone.py) paired with a pairing link's token on 127.0.0.1:7777; it writes
// every notification it hears to a file, which this side reads.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop/child.hpp"

namespace pelko::test {

class Phone {
 public:
  Phone(const std::filesystem::path& dir, const std::string& link, const std::string& name);

  // Its device id, once paired and greeted (empty when it never was).
  std::string device();
  // The params of the notifications `method` ("event" or "live") of `kind` heard so far.
  std::vector<nlohmann::json> heard(const std::string& method, const std::string& kind) const;
  // Whether `condition` comes to hold (polled, with a generous limit).
  bool hears(const std::function<bool(const Phone&)>& condition) const;
  // What it wrote and printed, for failure messages.
  std::string log() const;

 private:
  std::vector<nlohmann::json> lines() const;

  std::filesystem::path out_;
  std::filesystem::path log_;
  Child process_;
};

}  // namespace pelko::test
