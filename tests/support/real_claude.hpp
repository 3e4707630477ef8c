// Test support: the real agent CLI, run offline against the fake model API, with Pelko's
// guard; and the threads that run Pelko's own session code for it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/base/async.hpp"
#include "core/persona_settings.hpp"
#include "support/fake_model_api.hpp"
#include "support/stand_ins.hpp"
#include "support/temp.hpp"

namespace pelko::test {

// The real CLI that the build found (scripts/claude-code --path), or nullopt.
std::optional<std::filesystem::path> real_claude_bin();

// Why tests with the real CLI cannot run here (no binary, no loopback-only network), or
// nullopt when they can: `if (auto why = real_claude_missing()) GTEST_SKIP() << *why;`.
std::optional<std::string> real_claude_missing();
// Why the CLI cannot run inside bubblewrap here, or nullopt when it can.
std::optional<std::string> bubblewrap_missing();

// The real CLI set up to run offline: a temporary HOME and project folder, the fake model API,
// and the environment that points the CLI at it.
class OfflineClaude {
 public:
  explicit OfflineClaude(std::vector<ModelReply> script = {});

  FakeModelApi& api() { return api_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& project() const { return project_; }

  // ANTHROPIC_BASE_URL, ANTHROPIC_API_KEY, the switches that keep the CLI off every other
  // address, HOME and the XDG folders under it, a TMPDIR of its own (the CLI leaves folders
  // there), and PELKO_CLAUDE_BIN for Pelko's own session code.
  EnvPairs env() const;
  // env() for the scope, with every inherited ANTHROPIC_* and CLAUDE* variable (of a CLI this
  // test may itself run under) unset.
  [[nodiscard]] EnvScope set_env() const;
  // The inherited variables set_env() unsets.
  static std::vector<std::string> stray_variables();

  // Writes agent `agent_id`'s guard policy with Pelko's builders (project and working folder =
  // project()) and returns the CLI settings that install `guard_exe` as the tool hook.
  std::string guarded_settings(const std::filesystem::path& guard_exe,
                               const persona::GuardRules& rules = {},
                               const std::string& agent_id = "dev") const;
  std::filesystem::path policy_file(const std::string& agent_id = "dev") const;

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path project_;
  std::filesystem::path tmp_;
  FakeModelApi api_;
};

// The tool results of the model API request `body`, by call id ("tool_use_id").
std::map<std::string, Json> tool_results_by_id(const Json& body);

// Expects the guard's verdicts on the calls the guard tests both make: Bash "echo ok" (id
// "toolu_echo") ran, and reading the member's own guard `policy` (id "toolu_policy") was
// refused with the guard's reason (its standard error) as the model's tool result.
void expect_echo_ran_and_policy_refused(std::map<std::string, Json>& results,
                                        const std::string& policy);

// An io_context run by a few threads until destruction, as the application runs its core; the
// test thread hands it coroutines and waits for their results.
class IoThreads {
 public:
  explicit IoThreads(std::size_t threads = 3);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `op` on a strand of its own (time-outs need one on a multi-threaded context) and
  // waits for it; its exception is rethrown here.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(op),
                                 boost::asio::use_future)
        .get();
  }

  // The next item of a channel; nullopt when `timeout` passes or the channel closes first.
  template <class T>
  std::optional<T> receive(const async::Channel<T>& channel,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto got = run(async::with_timeout(channel.recv(), timeout));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }
  // The next notice (or lag report) of a broadcast; nullopt when `timeout` passes or it closes.
  template <class T>
  std::optional<async::Received<T>> receive(async::BroadcastReceiver<T>& receiver,
                                            std::chrono::milliseconds timeout) {
    auto got = run(async::with_timeout(receiver.recv(), timeout));
    if (!got || std::holds_alternative<async::Closed>(*got)) return std::nullopt;
    return got;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace pelko::test
