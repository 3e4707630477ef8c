// The files an agent's CLI is started with in place of command-line text, which every local
// user can read (ps, /proc/PID/cmdline): its appended prompt and its tool endpoint
// configuration, which holds the session's bearer token. They are this user's alone, in the
// member's own guard folder, and they end with the session.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelko::agents {

class SessionFiles {
 public:
  // No files (a handle built without them).
  SessionFiles() = default;
  // Writes both files (mode 0600) in the member's guard folder of `project`
  // (make_guard_member_dir), under names of this session's own, after removing what earlier
  // sessions left there (their processes have ended: a member has one session at a time).
  // Fails with "impossible d'écrire les fichiers de session de {agent id}" and the system's
  // error, also when a folder on the way is a link.
  static SessionFiles write(const std::filesystem::path& project, std::string_view agent_id,
                            std::string_view prompt, std::string_view mcp_config);

  SessionFiles(SessionFiles&& other) noexcept;
  SessionFiles& operator=(SessionFiles&& other) noexcept;
  SessionFiles(const SessionFiles&) = delete;
  SessionFiles& operator=(const SessionFiles&) = delete;
  ~SessionFiles();

  const std::filesystem::path& prompt() const { return prompt_; }
  const std::filesystem::path& mcp_config() const { return mcp_config_; }
  // Removes both files; later calls do nothing. Failures are ignored (nothing is left to
  // protect once the files are gone, and a file that cannot be removed stays 0600).
  void remove() noexcept;

 private:
  std::filesystem::path prompt_;
  std::filesystem::path mcp_config_;
};

}  // namespace pelko::agents
