// Test support: the real agent CLI, run offline against the fake model API, with Pelko's
// arguments and guard; and a line-by-line driver of one CLI process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/process.hpp"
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

// The arguments Pelko starts an agent session with (after the program), for a session without
// resume, profile, tool endpoint or permission-prompt tool.
std::vector<std::string> session_args(const std::string& model, const std::string& system_prompt,
                                      const std::string& settings);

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

// One process of the CLI with its three streams piped, driven from a test thread. Its
// standard output is collected line by line as it comes; dropping it closes its input and, when
// the process has not ended 5 s later, kills it.
class CliProcess {
 public:
  // Starts `program` in `cwd` with this process's environment, less the stray variables,
  // plus `env`.
  CliProcess(const std::filesystem::path& program, std::vector<std::string> args,
             const std::filesystem::path& cwd, const EnvPairs& env);
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // One compact JSON line on standard input.
  void write_line(const Json& line);
  // A user turn, as Pelko writes it.
  void send_user(const std::string& text);
  void close_stdin();

  // Waits for a standard-output line, at index `from` or later, that is JSON and satisfies
  // `match`; its index, or nullopt when `timeout` passes or the output ends first.
  std::optional<std::size_t> wait_line(
      const std::function<bool(const Json&)>& match, std::size_t from = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The output lines so far, parsed (null for a line that is not JSON).
  std::vector<Json> lines() const;
  // Standard error so far (all of it once the process has ended).
  std::string stderr_text() const;
  // The exit status, or nullopt when the process still runs after `timeout`.
  std::optional<process::ExitStatus> wait_exit(
      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  struct Streams;

 private:
  std::shared_ptr<Streams> streams_;
};

// Matchers for wait_line: a line of that "type" (and "subtype" when given).
std::function<bool(const Json&)> line_type(std::string type, std::string subtype = "");

}  // namespace pelko::test
