// What an agent session starts with besides its prompt: the guard policy built from the
// workspace's rules, the agent CLI's settings (which install the guard as its tool hook)
// and the CLI's tool endpoint configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guard_policy.hpp"
#include "core/guard_protected.hpp"

namespace pelko::persona {

// The workspace policy's values these builders read, as plain copies.
struct GuardRules {
  std::vector<std::string> forbidden;   // as stored
  std::vector<std::string> ask_before;  // as stored
  std::string sudo_mode;                // "allow", "ask" or "deny" (Policy::sudo_mode)
  std::vector<std::filesystem::path> outside_read;   // Policy::outside_paths
  std::vector<std::filesystem::path> outside_write;
  // The account's CLI profile folder (absent: "~/.claude"), whose configuration no agent may
  // change.
  std::optional<std::filesystem::path> claude_config_dir{};
  // Pelko's places no session may see (guard::hidden_paths): forbidden, but those that hold
  // the working folder or the home.
  std::vector<std::filesystem::path> hidden{};
};

// The forbidden entries that the guard and the CLI's deny rules use: trimmed, blank ones
// dropped, and those that name the working folder or a folder above it left out (they
// would forbid the whole workspace).
std::vector<std::string> forbidden_entries(const std::vector<std::string>& forbidden,
                                           const std::filesystem::path& workdir);

// The session's guard policy. `project` is the project folder (its ".pelko" folder holds
// the guard policies, made forbidden), `workdir` the session's working folder.
GuardPolicy guard_policy(const GuardRules& rules, const std::filesystem::path& project,
                         std::string_view agent_id, const std::filesystem::path& workdir,
                         bool page_mode, std::optional<std::string> approval_url);
// A read-only session may write nowhere: its only writable folder is one that never exists.
void make_read_only(GuardPolicy& policy);

// The CLI settings, compact JSON with sorted keys: hooks kept on ("disableAllHooks": false,
// which a user's settings cannot undo), the guard as the "PreToolUse" hook
// ("{guard_exe} --pelko-guard {policy_file} || exit 2", both paths shell-quoted, so that a
// guard that does not end with 0 or 2 blocks), the allowed tools and the deny rules (sudo,
// forbidden entries).
std::string settings(const GuardRules& rules, const std::filesystem::path& workdir,
                     const std::filesystem::path& policy_file,
                     const std::filesystem::path& guard_exe);

// The CLI's tool endpoint configuration, compact JSON with sorted keys.
std::string mcp_config(std::string_view url, std::string_view token);

// One word for a POSIX shell, whatever `word` holds.
std::string shell_quote(std::string_view word);

}  // namespace pelko::persona
