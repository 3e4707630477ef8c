// The agent CLI as a process: finding it, starting one long-lived session (optionally inside
// bubblewrap) whose output lines become parsed items on a channel, writing its input lines,
// killing it; the toolchain variables agent and check processes share; the account identity
// query ("auth status").
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "core/claude.hpp"
#include "core/claude_records.hpp"

namespace pelko::claude {

template <class T>
using awaitable = boost::asio::awaitable<T>;

inline constexpr std::size_t kStderrTail = 2000;  // characters of stderr `Exited` carries
inline constexpr std::chrono::seconds kAuthTimeout{15};

// PELKO_CLAUDE_BIN when set (even empty, unchecked); else the first regular file named
// "claude" in an absolute PATH entry, ~/.local/bin or ~/.claude/local. Fails with
// "Claude Code introuvable : installez-le ou définissez PELKO_CLAUDE_BIN".
std::filesystem::path find_claude();

using EnvList = std::vector<std::pair<std::string, std::string>>;
// ADB_SERVER_SOCKET always; ANDROID_HOME / ANDROID_SDK_ROOT and JAVA_HOME when unset here and
// an Android SDK / Android Studio runtime is found. Read anew at each call.
EnvList toolchain_env();

// The prompt and the tool endpoint configuration are named by their files (agents::
// SessionFiles): text on the command line is every local user's to read.
struct SpawnConfig {
  std::filesystem::path workdir;
  std::string model;
  std::filesystem::path system_prompt_file;  // --append-system-prompt-file
  std::string settings;                      // JSON text for --settings
  std::optional<std::string> resume;
  std::optional<std::filesystem::path> claude_config_dir;  // exported as CLAUDE_CONFIG_DIR
  std::optional<std::filesystem::path> mcp_config_file;    // --mcp-config
  std::optional<std::string> permission_prompt_tool;
  // bubblewrap arguments (sandbox::args); present: the CLI runs inside bubblewrap.
  std::optional<std::vector<std::string>> sandbox;
};

// One running CLI process. Dropping it kills the process if it still runs. Its output items
// go to the channel given to `spawn`, ending with one `Exited` once both output streams end.
class ClaudeSession {
 public:
  // Starts the process and its reader task on `executor`. Fails with find_claude's error,
  // "impossible de lancer claude" (cause: the system error), or "stdin"/"stdout"/"stderr".
  static ClaudeSession spawn(const boost::asio::any_io_executor& executor, SpawnConfig config,
                             async::ChannelSender<Output> output);
  static ClaudeSession spawn(const boost::asio::any_io_executor& executor, SpawnConfig config,
                             const async::Channel<Output>& output) {
    return spawn(executor, std::move(config), output.sender());
  }

  ClaudeSession(ClaudeSession&&) noexcept;
  ClaudeSession& operator=(ClaudeSession&&) noexcept;
  ~ClaudeSession();

  // One compact JSON line; lines of concurrent writers never interleave. A closed pipe fails.
  awaitable<void> write_line(const Json& value);
  // A user turn: {"message":{"content":text,"role":"user"},"type":"user"}.
  awaitable<void> send(std::string_view text);
  // Kills the process and waits for its end; every error is ignored.
  awaitable<void> kill();

 private:
  struct Parts;
  explicit ClaudeSession(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// "auth status" of the CLI with the given profile folder; past `limit` the run is killed and
// fails with a time-out. Output that is not exactly one JSON value reads as logged out.
awaitable<Identity> identity(std::optional<std::filesystem::path> claude_config_dir,
                             std::chrono::milliseconds limit = kAuthTimeout);

}  // namespace pelko::claude
