// The tool guard: decides whether one tool call of an agent may run, from the session's
// guard policy and the call the agent CLI describes on standard input. The executable
// runs it as a fresh process per call ("--pelko-guard {policy file}"): exit 0 lets the
// call run, exit 2 blocks it with the reason on standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/guard_policy.hpp"

namespace pelko {

struct GuardVerdict {
  enum class Kind { Allow, Deny, Ask };
  Kind kind = Kind::Allow;
  // Deny: the reason. Ask: the trimmed command segment that matched an "ask" prefix.
  std::string text;

  static GuardVerdict allow() { return {}; }
  static GuardVerdict deny(std::string reason) { return {Kind::Deny, std::move(reason)}; }
  static GuardVerdict ask(std::string segment) { return {Kind::Ask, std::move(segment)}; }
  bool operator==(const GuardVerdict&) const = default;
};

namespace guard {

// The agent CLI's hook time-out (seconds) for one guard run.
inline constexpr int kHookTimeoutSeconds = 1800;
// The approval request gives up before the CLI kills the guard: a killed hook would not
// block the command.
inline constexpr std::chrono::seconds kApprovalTimeout{kHookTimeoutSeconds - 10};

inline constexpr std::string_view kRefused =
    "The user refused this command (or did not answer). Do not retry it; find another way "
    "or report it.";

// One hook input ({"tool_name", "tool_input", "cwd"}). Throws on input that is not an
// object or repeats a key it reads.
GuardVerdict check(const GuardPolicy& policy, const Json& input);

// `path` absolute and normalised (guard::resolve). Tests it as the kernel reaches it:
// symbolic links of its existing part followed. Only Allow or Deny.
GuardVerdict check_path(const GuardPolicy& policy, const std::filesystem::path& path, bool write);

// A guard run's exit code and what it writes to standard error (empty, or one line
// without its line break).
struct Outcome {
  int exit_code = 0;
  std::string message;
  bool operator==(const Outcome&) const = default;
};
// The whole run on a given hook input: read the policy, decide, ask the user when an
// "ask" prefix matched.
Outcome decide(const std::filesystem::path& policy_file, std::string_view input);
// The guard process: hook input from standard input, message to standard error.
int run(const std::filesystem::path& policy_file);

}  // namespace guard
}  // namespace pelko
