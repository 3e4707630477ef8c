#include "core/claude_process.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/core.hpp"
#include "core/guard_policy.hpp"
#include "core/guard_scope.hpp"

namespace pelko::claude {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kNotFound =
    "Claude Code introuvable : installez-le ou définissez PELKO_CLAUDE_BIN";
// stderr bytes kept while the process runs: far more than the characters of the tail.
constexpr std::size_t kStderrKeep = 64 * 1024;

// Empty and relative PATH entries are left out: they would name the CLI by the current
// folder, which is whatever folder the application happened to start in.
std::vector<fs::path> candidates() {
  std::vector<fs::path> out;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      std::size_t colon = rest.find(':');
      fs::path dir(rest.substr(0, colon));
      if (dir.is_absolute()) out.push_back(dir / "claude");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto home = guard::home_folder()) {
    out.push_back(*home / ".local/bin/claude");
    out.push_back(*home / ".claude/local/claude");
  }
  return out;
}

std::vector<std::string> session_args(const SpawnConfig& c) {
  std::vector<std::string> args{"-p",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                // Says when a message is taken into a turn (the CLI may take
                                // one into the running turn): a wait for idle needs it.
                                "--replay-user-messages",
                                "--permission-mode",
                                "acceptEdits",
                                "--permission-prompts",
                                c.permission_prompt_tool ? "host" : "none",
                                "--model",
                                c.model,
                                "--effort",
                                "medium",
                                "--append-system-prompt-file",
                                c.system_prompt_file.native(),
                                // The prompt is rebuilt at every start (memory, policy, team,
                                // skills); by default a resumed conversation keeps the one of
                                // its first run, even one saved without this switch.
                                "--system-prompt-snapshot",
                                "off",
                                "--settings",
                                c.settings,
                                // The repository's own settings files would decide what the
                                // agent runs with (hooks off, model requests sent elsewhere):
                                // only the user's are read besides Pelko's.
                                "--setting-sources",
                                "user",
                                "--disallowedTools",
                                "AskUserQuestion EnterPlanMode ExitPlanMode"};
  auto option = [&args](const char* name, const std::optional<std::string>& value) {
    if (!value) return;
    args.push_back(name);
    args.push_back(*value);
  };
  option("--resume", c.resume);
  if (c.mcp_config_file) option("--mcp-config", c.mcp_config_file->native());
  option("--permission-prompt-tool", c.permission_prompt_tool);
  return args;
}

process::Command session_command(const SpawnConfig& c, const fs::path& claude) {
  std::vector<std::string> argv = session_args(c);
  argv.insert(argv.begin(), claude.native());
  scope::Command started = scope::command(c.sandbox, std::move(argv));
  process::Command cmd;
  cmd.program = std::move(started.program);
  cmd.args = std::move(started.args);
  cmd.working_dir = c.workdir;
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = process::Stdio::Pipe;
  if (c.claude_config_dir) cmd.set_env("CLAUDE_CONFIG_DIR", c.claude_config_dir->native());
  for (auto& [name, value] : toolchain_env()) cmd.set_env(name, value);
  cmd.unset_env("CDPATH");  // an agent's `cd dir` then goes where the guard reads it
  return cmd;
}

template <class F>
auto take_pipe(const char* name, F take) {
  try {
    return take();
  } catch (const std::exception&) {
    throw Error(name);
  }
}

// The whole stderr text (its last bytes, for memory's sake), decoded lossily: one stray
// byte must not cost the message the user is shown when the CLI dies.
awaitable<std::string> collect_stderr(process::PipeReader err) {
  std::string kept;
  std::array<char, 8192> buffer;
  bool failed = false;
  try {
    while (std::size_t n = co_await err.read_some(buffer)) {
      kept.append(buffer.data(), n);
      if (kept.size() > 2 * kStderrKeep) kept.erase(0, kept.size() - kStderrKeep);
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) co_return std::string();
  co_return last_chars(utf8_lossy(kept), kStderrTail);
}

// A line that is not UTF-8 is decoded lossily and reading goes on: stopping there would
// leave the session without its turn's result for as long as the process lives.
awaitable<void> pump_lines(process::PipeReader out, const async::ChannelSender<Output>& sink) {
  process::LineReader lines(std::move(out));
  Parser parser;
  try {
    while (auto line = co_await lines.next_line()) {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      std::string text = is_utf8(*line) ? std::move(*line) : utf8_lossy(*line);
      for (auto& item : parser.parse(text)) sink.send(std::move(item));
    }
  } catch (const std::exception&) {
    // A read error ends the output like its end; `Exited` follows all the same.
  }
}

awaitable<void> read_output(process::PipeReader out, process::PipeReader err,
                            async::ChannelSender<Output> sink) {
  using namespace asio::experimental::awaitable_operators;
  std::string tail = co_await (pump_lines(std::move(out), sink) && collect_stderr(std::move(err)));
  sink.send(output::Exited{std::move(tail)});
}

std::optional<std::string> text_member(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The whole output must be one JSON value (white space around it allowed).
Identity parse_identity(std::string_view text) {
  Json v = json::parse_lenient(text).value_or(Json());
  Identity id;
  if (!v.is_object()) return id;
  auto logged = v.find("loggedIn");
  id.logged_in = logged != v.end() && logged->is_boolean() && logged->get<bool>();
  id.email = text_member(v, "email");
  id.org_name = text_member(v, "orgName");
  id.subscription_type = text_member(v, "subscriptionType");
  return id;
}

}  // namespace

fs::path find_claude() {
  if (const char* bin = std::getenv("PELKO_CLAUDE_BIN")) return bin;
  for (const auto& candidate : candidates())
    if (files::is_regular(candidate)) return candidate;
  throw Error(kNotFound);
}

EnvList toolchain_env() {
  EnvList env{{"ADB_SERVER_SOCKET", "tcp:5038"}};
  auto home = guard::home_folder();
  if (!std::getenv("ANDROID_HOME") && home && files::is_dir(*home / "Android/Sdk/platforms")) {
    std::string sdk = (*home / "Android/Sdk").native();
    env.emplace_back("ANDROID_HOME", sdk);
    env.emplace_back("ANDROID_SDK_ROOT", sdk);
  }
  if (!std::getenv("JAVA_HOME") && files::is_regular("/opt/android-studio/jbr/bin/java"))
    env.emplace_back("JAVA_HOME", "/opt/android-studio/jbr");
  return env;
}

struct ClaudeSession::Parts {
  Parts(process::Child c, process::PipeWriter in) : child(std::move(c)), stdin(std::move(in)) {}
  async::AsyncMutexOver<process::Child> child;
  async::AsyncMutexOver<process::PipeWriter> stdin;
};

ClaudeSession::ClaudeSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ClaudeSession::ClaudeSession(ClaudeSession&&) noexcept = default;
ClaudeSession& ClaudeSession::operator=(ClaudeSession&&) noexcept = default;
ClaudeSession::~ClaudeSession() = default;

ClaudeSession ClaudeSession::spawn(const asio::any_io_executor& executor, SpawnConfig config,
                                   async::ChannelSender<Output> output) {
  fs::path claude = find_claude();
  process::Command cmd = session_command(config, claude);
  process::Child child = with_context("impossible de lancer claude",
                                      [&] { return process::Child::spawn(executor, cmd); });
  auto in = take_pipe("stdin", [&] { return child.take_stdin(); });
  auto out = take_pipe("stdout", [&] { return child.take_stdout(); });
  auto err = take_pipe("stderr", [&] { return child.take_stderr(); });
  asio::co_spawn(executor, read_output(std::move(out), std::move(err), std::move(output)),
                 asio::detached);
  return ClaudeSession(std::make_unique<Parts>(std::move(child), std::move(in)));
}

awaitable<void> ClaudeSession::write_line(const Json& value) {
  Parts* parts = parts_.get();
  std::string line = json::compact(value) + "\n";
  auto pipe = co_await parts->stdin.lock();
  co_await pipe->write_all(line);
}

awaitable<void> ClaudeSession::send(std::string_view text) {
  Json turn = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
  co_await write_line(turn);
}

awaitable<void> ClaudeSession::kill() {
  Parts* parts = parts_.get();
  auto child = co_await parts->child.lock();
  try {
    child->kill();
    co_await child->wait();
  } catch (const std::exception&) {
    // Already reaped, or the wait failed: the process is gone either way.
  }
}

awaitable<Identity> identity(std::optional<fs::path> claude_config_dir,
                             std::chrono::milliseconds limit) {
  process::Command cmd;
  cmd.program = find_claude().native();
  cmd.args = {"auth", "status"};
  cmd.stdin_mode = process::Stdio::Null;
  if (claude_config_dir) cmd.set_env("CLAUDE_CONFIG_DIR", claude_config_dir->native());
  auto run = co_await async::with_timeout(process::run_async(std::move(cmd)), limit);
  if (!run) fail("timed out after {:g} s", limit.count() / 1000.0);
  co_return parse_identity(run->stdout_bytes);
}

}  // namespace pelko::claude

namespace pelko {

async::awaitable<void> Core::refresh_identity(std::string account_id) const {
  std::optional<std::filesystem::path> profile;
  {
    auto s = state();
    const Account* account = s->registry.account(account_id);
    if (!account) co_return;
    if (account->claude_config_dir) profile = *account->claude_config_dir;
  }
  Identity identity;
  try {
    identity = co_await claude::identity(profile);
  } catch (const std::exception& e) {
    log::warn("pelko_core::claude", "claude auth status: {}", display(e));
  }
  auto s = state();
  s->identities[account_id] = identity;
  registry_changed(s);
}

async::awaitable<void> Core::refresh_identities() const {
  std::vector<std::string> ids;
  {
    auto s = state();
    for (const auto& account : s->registry.accounts) ids.push_back(account.id);
  }
  for (auto& id : ids) co_await refresh_identity(std::move(id));
}

}  // namespace pelko
