// Test support: a started program (the real `pelko`, Xvfb, a bus, a driver), its exit
// status, and its end with the test: with the object, or with the test process when that
// ends first (support/process_groups.hpp). Waits have generous limits; they bound a hung run,
// they do not measure anything.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelko::test {

using Env = std::vector<std::pair<std::string, std::string>>;

class Child {
 public:
  // Our environment with `env` applied on top (an empty value unsets the variable); stdout
  // and stderr go to `output` (appended). `keep_fd` stays open in the child as fd 3.
  Child(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& output,
        int keep_fd = -1);
  ~Child();  // kills and reaps a child still running
  Child(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (a signal death counts as 128 + signal), or none when it still runs
  // after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool running();
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// A loopback TCP port that was free a moment ago.
int free_port();

}  // namespace pelko::test
