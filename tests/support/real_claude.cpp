#include "support/real_claude.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/guard_policy.hpp"
#include "support/netns.hpp"

extern char** environ;

namespace pelko::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::optional<fs::path> real_claude_bin() {
  std::string path = PELKO_REAL_CLAUDE;
  if (path.empty()) return std::nullopt;
  return fs::path(path);
}

std::optional<std::string> real_claude_missing() {
  auto bin = real_claude_bin();
  if (!bin) return "the real claude CLI was not found at configure time (run scripts/claude-code)";
  if (::access(bin->c_str(), X_OK) != 0)
    return fmt::format("the real claude CLI {} cannot be run: {}", bin->string(),
                       std::strerror(errno));
  if (auto why = network_isolation_missing())
    return "the real claude CLI needs an isolated network: " + *why;
  return std::nullopt;
}

std::vector<std::string> session_args(const std::string& model, const std::string& system_prompt,
                                      const std::string& settings) {
  // clang-format off
  return {"-p",
          "--input-format", "stream-json",
          "--output-format", "stream-json",
          "--verbose",
          "--include-partial-messages",
          "--permission-mode", "acceptEdits",
          "--permission-prompts", "none",
          "--model", model,
          "--effort", "medium",
          "--append-system-prompt", system_prompt,
          "--settings", settings,
          "--disallowedTools", "AskUserQuestion EnterPlanMode ExitPlanMode"};
  // clang-format on
}

// ---- OfflineClaude ----

OfflineClaude::OfflineClaude(std::vector<ModelReply> script)
    : home_(dir_ / "home"),
      project_(dir_ / "project"),
      tmp_(dir_ / "tmp"),
      api_(std::move(script)) {
  for (const auto& dir : {home_, project_, tmp_}) fs::create_directories(dir);
}

EnvPairs OfflineClaude::env() const {
  EnvPairs env{
      {"ANTHROPIC_BASE_URL", api_.base_url()},
      {"ANTHROPIC_API_KEY", "sk-ant-fake-key-for-tests"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"XDG_CACHE_HOME", (home_ / ".cache").string()},
      {"XDG_DATA_HOME", (home_ / ".local/share").string()},
      {"XDG_STATE_HOME", (home_ / ".local/state").string()},
      {"TMPDIR", tmp_.string()},
  };
  if (auto bin = real_claude_bin()) env.emplace_back("PELKO_CLAUDE_BIN", bin->string());
  return env;
}

std::vector<std::string> OfflineClaude::stray_variables() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE")) names.push_back(name);
  }
  return names;
}

EnvScope OfflineClaude::set_env() const {
  EnvScope scope;
  for (const auto& name : stray_variables())
    scope.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  for (const auto& [name, value] : env()) scope.push_back(std::make_unique<ScopedEnv>(name, value));
  return scope;
}

fs::path OfflineClaude::policy_file(const std::string& agent_id) const {
  return guard_policy_file(project_, agent_id);
}

std::string OfflineClaude::guarded_settings(const fs::path& guard_exe,
                                            const persona::GuardRules& rules,
                                            const std::string& agent_id) const {
  auto policy = persona::guard_policy(rules, project_, agent_id, project_, false, std::nullopt);
  write_guard_policy(policy_file(agent_id), policy);
  return persona::settings(rules, project_, policy_file(agent_id), guard_exe);
}

// ---- CliProcess ----

struct CliProcess::Streams {
  asio::io_context io;  // first: destroyed last, after everything bound to it
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<process::Child> child;
  std::optional<process::PipeWriter> stdin_pipe;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> out_lines;
  std::string err;
  bool out_ended = false;
  bool err_ended = false;
  std::optional<process::ExitStatus> status;

  std::thread runner;

  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mutex);
    f();
    changed.notify_all();
  }
};

namespace {

using Streams = CliProcess::Streams;

// The three watchers run on the process's own io thread; each ends by itself once its stream
// (or the process) has ended, so that the destructor can wait for them.
asio::awaitable<void> collect_stdout(Streams* s, process::PipeReader pipe) {
  try {
    process::LineReader reader(std::move(pipe));
    while (auto line = co_await reader.next_line())
      s->update([&] { s->out_lines.push_back(std::move(*line)); });
  } catch (const std::exception&) {
    // A read error ends the output like its end.
  }
  s->update([&] { s->out_ended = true; });
}

asio::awaitable<void> collect_stderr(Streams* s, process::PipeReader pipe) {
  try {
    char buffer[8192];
    while (std::size_t n = co_await pipe.read_some(buffer))
      s->update([&] { s->err.append(buffer, n); });
  } catch (const std::exception&) {
  }
  s->update([&] { s->err_ended = true; });
}

asio::awaitable<void> watch_exit(Streams* s) {
  process::ExitStatus status = process::ExitStatus::killed(0);
  try {
    status = co_await s->child->wait();
  } catch (const std::exception&) {
  }
  s->update([&] { s->status = status; });
}

asio::awaitable<void> write_bytes(Streams* s, std::string bytes) {
  if (!s->stdin_pipe) throw std::runtime_error("the CLI's stdin is closed");
  co_await s->stdin_pipe->write_all(bytes);
}

// Runs `f` on the io thread and waits for it.
template <class F>
void on_io(Streams& s, F f) {
  std::promise<void> done;
  asio::post(s.io, [&] {
    f();
    done.set_value();
  });
  done.get_future().get();
}

}  // namespace

CliProcess::CliProcess(const fs::path& program, std::vector<std::string> args, const fs::path& cwd,
                       const EnvPairs& env)
    : streams_(std::make_shared<Streams>()) {
  process::Command command{
      .program = program.string(), .args = std::move(args), .working_dir = cwd};
  for (const auto& name : OfflineClaude::stray_variables()) command.unset_env(name);
  for (const auto& [name, value] : env) command.set_env(name, value);
  command.stdin_mode = process::Stdio::Pipe;
  Streams& s = *streams_;
  s.child.emplace(process::Child::spawn(s.io.get_executor(), command));
  s.stdin_pipe.emplace(s.child->take_stdin());
  asio::co_spawn(s.io, collect_stdout(&s, s.child->take_stdout()), asio::detached);
  asio::co_spawn(s.io, collect_stderr(&s, s.child->take_stderr()), asio::detached);
  asio::co_spawn(s.io, watch_exit(&s), asio::detached);
  s.runner = std::thread([&s] { s.io.run(); });
}

CliProcess::~CliProcess() {
  Streams& s = *streams_;
  // An idle CLI ends by itself at the end of its input, cleaning up after itself; a busy one
  // is killed.
  on_io(s, [&] { s.stdin_pipe.reset(); });
  if (!wait_exit(std::chrono::seconds(5))) on_io(s, [&] { s.child->kill(); });
  {
    // The CLI's own children (hooks, shell commands) may hold its pipes a little longer.
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, std::chrono::seconds(10),
                       [&] { return s.status && s.out_ended && s.err_ended; });
  }
  s.work.reset();
  s.io.stop();
  s.runner.join();
}

void CliProcess::write_line(const Json& line) {
  auto done = asio::co_spawn(streams_->io, write_bytes(streams_.get(), line.dump() + "\n"),
                             asio::use_future);
  done.get();
}

void CliProcess::send_user(const std::string& text) {
  write_line({{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}});
}

void CliProcess::close_stdin() {
  on_io(*streams_, [s = streams_.get()] { s->stdin_pipe.reset(); });
}

std::optional<std::size_t> CliProcess::wait_line(const std::function<bool(const Json&)>& match,
                                                 std::size_t from,
                                                 std::chrono::milliseconds timeout) {
  Streams& s = *streams_;
  std::optional<std::size_t> found;
  std::size_t next = from;
  std::unique_lock lock(s.mutex);
  s.changed.wait_for(lock, timeout, [&] {
    for (; next < s.out_lines.size() && !found; ++next) {
      auto line = Json::parse(s.out_lines[next], nullptr, false);
      if (!line.is_discarded() && match(line)) found = next;
    }
    return found || s.out_ended;
  });
  return found;
}

std::vector<Json> CliProcess::lines() const {
  std::lock_guard lock(streams_->mutex);
  std::vector<Json> out;
  for (const auto& text : streams_->out_lines) {
    auto line = Json::parse(text, nullptr, false);
    out.push_back(line.is_discarded() ? Json() : line);
  }
  return out;
}

std::string CliProcess::stderr_text() const {
  std::lock_guard lock(streams_->mutex);
  return streams_->err;
}

std::optional<process::ExitStatus> CliProcess::wait_exit(std::chrono::milliseconds timeout) {
  Streams& s = *streams_;
  std::unique_lock lock(s.mutex);
  s.changed.wait_for(lock, timeout, [&] { return s.status && s.out_ended && s.err_ended; });
  return s.status;
}

std::function<bool(const Json&)> line_type(std::string type, std::string subtype) {
  return [type = std::move(type), subtype = std::move(subtype)](const Json& line) {
    return line.is_object() && line.value("type", "") == type &&
           (subtype.empty() || line.value("subtype", "") == subtype);
  };
}

}  // namespace pelko::test
