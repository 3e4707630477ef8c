// Test support: scripting the stand-ins of the agent CLI and of bubblewrap, and reading
// what they recorded (argv, environment, working folder, stdin, byte for byte).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp.hpp"

namespace pelko::test {

using Json = nlohmann::json;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;
// Environment overrides held for a scope (see `FakeClaude::set_env`).
using EnvScope = std::vector<std::unique_ptr<ScopedEnv>>;

// One step of the fake CLI's script.
namespace step {
Json emit(Json line);                  // one compact JSON line on stdout
Json raw(std::string text);            // exact text on stdout (no line feed added)
Json bytes(std::string_view data);     // exact bytes on stdout, any (e.g. invalid UTF-8)
Json to_stderr(std::string text);      // exact text on stderr
Json init(Json extra = Json::object());  // system/init with the session id (or --resume's)
Json sleep_ms(int ms);                 // an interrupt cuts it short
Json wait_interrupt();                 // the turn hangs until interrupted (or stdin closes)
// The turn waits until the file exists (path relative to the working folder); an interrupt
// cuts it short.
Json wait_file(std::string path);
Json exit_with(int code);
Json kill_self(std::string signal = "KILL");  // "KILL", "SEGV", "TERM"...
Json write_file(std::string path, std::string text);  // path relative to the working folder
// A "tools/call" of Pelko's tool endpoint, as --mcp-config names it; the reply is recorded.
Json call_tool(std::string name, Json arguments);
}  // namespace step

// Token counts of a turn, in the CLI's usage members.
struct TokenCounts {
  std::uint64_t input = 10;
  std::uint64_t output = 5;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_creation = 0;
};

// Stream-JSON output lines as the CLI writes them.
namespace line {
Json message_start(const std::string& message_id, const TokenCounts& usage = {});
Json text_delta(const std::string& text);
Json text_block(const std::string& text);
Json tool_use_block(const std::string& name, Json input, const std::string& id = "toolu_1");
Json assistant(const std::string& message_id, Json content_blocks);
// A turn's end: success when `error` is absent, else is_error with `error` as "result".
Json result(std::optional<std::string> error, const TokenCounts& usage = {},
            const std::string& text = "");
Json rate_limit(const std::string& kind, const std::string& status,
                std::optional<double> utilization, std::optional<std::int64_t> resets_at);
Json task_summary(const std::string& detail);
}  // namespace line

// The steps of one turn (or of on_start / on_eof / on_interrupt).
class Turn {
 public:
  Turn() = default;
  Turn(std::initializer_list<Json> steps) : steps_(steps) {}
  Turn& then(Json step);
  Turn& then(const Turn& more);
  const std::vector<Json>& steps() const { return steps_; }

 private:
  std::vector<Json> steps_;
};

struct TurnShape {
  std::string message_id = "msg_1";
  TokenCounts usage;
  std::size_t pieces = 2;  // text deltas the answer is streamed in
};

// A normal answer: message_start, the text in deltas, the assistant message, success.
Turn text_turn(const std::string& text, const TurnShape& shape = {});
// A tool call (then, when `text` is given, an answer after it), ending in success.
Turn tool_turn(const std::string& name, Json input, const std::string& text = "",
               const TurnShape& shape = {});
// A turn that fails with `error` as its result text.
Turn error_turn(const std::string& error, const TurnShape& shape = {});
// A turn that starts streaming and then hangs until interrupted.
Turn stuck_turn(const TurnShape& shape = {});

// When the system/init line comes out.
enum class InitAt { start, first_turn, every_turn, never };

// What one process of the fake CLI does.
class ClaudeScript {
 public:
  ClaudeScript& turn(const Turn& t);
  // A text turn whose message id follows the turn's position ("msg_1", "msg_2"...).
  ClaudeScript& answer(const std::string& text);
  ClaudeScript& on_start(const Turn& steps);
  ClaudeScript& default_turn(const Turn& steps);  // after the scripted turns (default "OK")
  ClaudeScript& on_interrupt(const Turn& steps);  // default: an error_during_execution result
  ClaudeScript& on_eof(const Turn& steps);        // then exit 0
  // Default "<start, 8 digits>-fa6e-4000-8000-000000000000", of the real CLI's UUID form.
  ClaudeScript& session_id(const std::string& id);
  ClaudeScript& init_at(InitAt when);             // default first_turn
  // User lines that come during a turn are taken into it (replayed at once, no turn of their
  // own), as the CLI does with a message that arrives during a tool call.
  ClaudeScript& absorb_during_turns();
  // A user line of exactly `text` is answered by `answer` alone, with no replay and no scripted
  // turn used, as the CLI answers its own commands ("/cost"); during a turn it waits behind it.
  ClaudeScript& command(const std::string& text, const Turn& answer);
  // "auth status": the identity printed (default {"loggedIn":true,"email":"fake@example.com"}),
  // raw output with an exit code, or a run that never ends.
  ClaudeScript& auth_identity(const Json& identity);
  ClaudeScript& auth_output(const std::string& stdout_text, int exit_code = 0,
                            const std::string& stderr_text = "");
  ClaudeScript& auth_hang();
  const Json& json() const { return json_; }

 private:
  Json json_ = Json::object();
};

// Processes that end before their init line.
ClaudeScript exit_before_init(int code = 1, const std::string& stderr_text = "");
ClaudeScript crash_before_init(const std::string& stderr_text = "",
                               const std::string& signal = "KILL");

// What a stand-in recorded of its processes, numbered from 1 in start order.
class Recording {
 public:
  explicit Recording(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }
  int starts() const;
  // Polls until `count` starts are recorded; false when `timeout` passes first.
  bool wait_starts(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::string program(int n) const;            // the path that was run
  std::vector<std::string> argv(int n) const;  // the arguments after the program
  std::map<std::string, std::string> env(int n) const;
  std::filesystem::path cwd(int n) const;
  int pid(int n) const;
  std::filesystem::path folder(int n) const;  // fails when start n is not recorded

 private:
  std::filesystem::path dir_;
};

// The fake agent CLI with its script and recordings in a temporary folder.
class FakeClaude {
 public:
  explicit FakeClaude(const ClaudeScript& script = {});
  static std::filesystem::path bin();  // the stand-in, to put in PELKO_CLAUDE_BIN
  // Scripts take effect at the next process start.
  FakeClaude& script(const ClaudeScript& script);
  FakeClaude& for_start(int n, const ClaudeScript& script);  // start n plays this instead
  // Every start for Pelko's member `agent_id` plays this instead (a for_start script wins).
  FakeClaude& for_agent(const std::string& agent_id, const ClaudeScript& script);

  // PELKO_CLAUDE_BIN, FAKE_CLAUDE_SCRIPT and FAKE_CLAUDE_RECORD.
  EnvPairs env() const;
  [[nodiscard]] EnvScope set_env() const;

  const Recording& recording() const { return recording_; }
  int starts() const { return recording_.starts(); }
  std::vector<std::string> argv(int n) const { return recording_.argv(n); }
  std::map<std::string, std::string> env(int n) const { return recording_.env(n); }
  std::filesystem::path cwd(int n) const { return recording_.cwd(n); }
  // Input lines of start n as received, each without its line feed.
  std::vector<std::string> stdin_lines(int n) const;
  std::vector<Json> stdin_json(int n) const;
  // Polls until start n has received `count` lines; returns what it has by then.
  std::vector<std::string> wait_stdin_lines(
      int n, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The code of a process that ended by itself (exit step, closed stdin, auth status);
  // absent while it runs, after a signal and after a kill.
  std::optional<int> exit_code(int n) const;

 private:
  void write_script() const;

  TempDir dir_;
  Recording recording_;
  ClaudeScript base_;
  std::map<int, ClaudeScript> per_start_;
  std::map<std::string, ClaudeScript> per_agent_;
};

// The fake bubblewrap: a folder holding only "bwrap", to put first on PATH.
class FakeBwrap {
 public:
  FakeBwrap();
  std::filesystem::path bin_dir() const;
  // The probe's answer; takes effect through env()/set_env().
  FakeBwrap& probe(int exit_code, const std::string& stderr_text = "");
  // Every non-probe call prints `stderr_text` and exits with `exit_code`, running nothing.
  FakeBwrap& fail_runs(int exit_code, const std::string& stderr_text = "");

  // PATH (bin_dir() first), FAKE_BWRAP_RECORD and the probe / run settings.
  EnvPairs env() const;
  [[nodiscard]] EnvScope set_env() const;

  const Recording& recording() const { return recording_; }
  int calls() const { return recording_.starts(); }
  std::vector<std::string> argv(int n) const { return recording_.argv(n); }
  // The exact argument list of the availability probe.
  static const std::vector<std::string>& probe_argv();

 private:
  TempDir dir_;
  Recording recording_;
  int probe_exit_ = 0;
  std::string probe_stderr_;
  std::optional<int> run_exit_;
  std::string run_stderr_;
};

}  // namespace pelko::test
