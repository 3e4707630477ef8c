#include "core/agents.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/agents_guard.hpp"
#include "core/base/error.hpp"
#include "core/base/ids.hpp"
#include "core/base/log.hpp"
#include "core/git_watch.hpp"
#include "core/guard_policy.hpp"
#include "core/guard_scope.hpp"
#include "core/persona.hpp"
#include "core/persona_settings.hpp"
#include "core/registry.hpp"
#include "core/sandbox.hpp"

namespace pelko {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using async::awaitable;
using Handle = std::shared_ptr<AgentHandle>;

namespace {

constexpr std::string_view kLog = "pelko_core::agents";

constexpr std::string_view kReportRequest =
    "[Pelko] The user is starting a new discussion; this session will be closed. Before that: "
    "call write_report with a short report of this discussion (what was done, what remains, "
    "problems), and record_decision for each durable decision taken that is not recorded yet. "
    "Then answer only: OK";

}  // namespace

// ---- IdleSignal ----

struct IdleSignal::State : async::detail::WaitState {
  std::uint64_t written = 0;
  std::uint64_t taken = 0;
  std::uint64_t ends = 0;
  bool running = false;
  bool exited = false;

  bool idle() const { return exited || (!running && taken >= written); }

  template <class F>
  void change(F f) {
    std::lock_guard lock(mutex);
    f();
    wake_all();
  }
};

awaitable<void> IdleSignal::wait_until(std::shared_ptr<State> s, bool (*ready)(const State&)) {
  auto holds = [&s, ready] { return ready(*s); };
  for (;;) {
    // `park` tests `holds` under the mutex before it parks, so no wake-up is lost; every
    // change wakes all waiters, each one checks its own condition again.
    co_await s->park(holds);
    std::lock_guard lock(s->mutex);
    if (holds()) co_return;
  }
}

IdleSignal::IdleSignal() : state_(std::make_shared<State>()) {}

std::uint64_t IdleSignal::ends() const {
  std::lock_guard lock(state_->mutex);
  return state_->ends;
}

void IdleSignal::written() {
  state_->change([s = state_.get()] { ++s->written; });
}

void IdleSignal::unwritten() {
  state_->change([s = state_.get()] { --s->written; });
}

void IdleSignal::taken() {
  state_->change([s = state_.get()] {
    ++s->taken;
    s->running = true;
  });
}

void IdleSignal::turn_ended() {
  state_->change([s = state_.get()] {
    // No replay since the last result: the CLI answered a command of its own ("/cost",
    // "/review"), which it never replays. It holds such a message until the running turn has
    // ended, so this result answers one message, and one only.
    if (!s->running && s->taken < s->written) ++s->taken;
    ++s->ends;
    s->running = false;
  });
}

void IdleSignal::exited() {
  state_->change([s = state_.get()] { s->exited = true; });
}

awaitable<void> IdleSignal::wait_idle() const {
  return wait_until(state_, [](const State& s) { return s.idle(); });
}

awaitable<void> IdleSignal::wait_exit() const {
  return wait_until(state_, [](const State& s) { return s.exited; });
}

// ---- AgentHandle ----

AgentHandle::AgentHandle(fs::path workdir_, claude::ClaudeSession session,
                         std::optional<std::string> task, bool ui_, bool read_only_, bool resumed_,
                         agents::SessionFiles files)
    : workdir(std::move(workdir_)),
      ui(ui_),
      read_only(read_only_),
      resumed(resumed_),
      session_(std::move(session)),
      files_(std::move(files)),
      task_(std::move(task)) {}

awaitable<void> AgentHandle::send_message(std::string text) {
  // Counted before the write: the CLI may take the message before the write returns.
  idle.written();
  try {
    co_await session_.send(text);
  } catch (...) {
    idle.unwritten();  // the CLI never got it: no turn will take it
    throw;
  }
}

awaitable<void> AgentHandle::write_line(Json line) { co_await session_.write_line(line); }

awaitable<void> AgentHandle::kill() { co_await session_.kill(); }

void AgentHandle::remove_files() {
  std::lock_guard lock(mutex_);
  files_.remove();
}

void AgentHandle::begin_task(std::string task_id) {
  std::lock_guard lock(mutex_);
  task_ = std::move(task_id);
  edited_files_.clear();
  // A kept session still holds its words about the previous ticket: only what it writes
  // for this one may stand in for its report or its verdict.
  last_text_.clear();
}

std::optional<std::string> AgentHandle::task() const {
  std::lock_guard lock(mutex_);
  return task_;
}

std::vector<std::string> AgentHandle::end_task() {
  std::lock_guard lock(mutex_);
  task_.reset();
  std::vector<std::string> files(edited_files_.begin(), edited_files_.end());
  edited_files_.clear();
  return files;
}

void AgentHandle::add_edited_file(std::string path) {
  std::lock_guard lock(mutex_);
  edited_files_.insert(std::move(path));
}

std::optional<std::string> AgentHandle::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void AgentHandle::set_pending(std::string text) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(text);
}

std::string AgentHandle::last_text() const {
  std::lock_guard lock(mutex_);
  return last_text_;
}

void AgentHandle::set_last_text(std::string text) {
  std::lock_guard lock(mutex_);
  last_text_ = std::move(text);
}

// ---- helpers ----

namespace agents {

void detach(const asio::any_io_executor& executor, awaitable<void> task, std::string what) {
  asio::co_spawn(asio::make_strand(executor), std::move(task),
                 [what = std::move(what)](std::exception_ptr e) {
                   if (e) log::error(kLog, "{}: {}", what, display(e));
                 });
}

void report_failure(const Core& core, const std::string& workspace_id,
                    const std::string& agent_id, const std::string& reason,
                    const std::string& line) {
  core.system_message(workspace_id, line);
  core.set_status(workspace_id, agent_id, AgentState::Error, reason);
}

}  // namespace agents

namespace {

persona::GuardRules guard_rules(const Policy& policy) {
  OutsidePaths outside = policy.outside_paths();
  return persona::GuardRules{policy.forbidden, policy.ask_before, std::string(policy.sudo_mode()),
                             std::move(outside.read), std::move(outside.write)};
}

sandbox::Mode sandbox_mode(const SessionSpec& spec) {
  if (spec.read_only) return sandbox::Mode::ReadOnly;
  if (spec.ui) return sandbox::Mode::Page;
  return sandbox::Mode::Normal;
}

std::string approval_url(std::string_view mcp_url, std::string_view token) {
  std::string out(mcp_url);
  std::string with = "/approve/" + std::string(token);
  for (std::size_t at = 0; (at = out.find("/mcp", at)) != std::string::npos; at += with.size())
    out.replace(at, 4, with);
  return out;
}

// The first confined session of the run tells its chat what agents cannot reach here.
void tell_scope_once(const Core& core, const std::string& workspace_id) {
  if (core.inner().scope_told.exchange(true)) return;
  core.system_message(workspace_id, std::string(scope::limits(scope::current())));
}

// Kills a session that already left the registry.
awaitable<void> kill_removed(Handle handle) {
  if (handle) co_await handle->kill();
}

// Everything the CLI is started with, the files it reads and the session's hold on the watch
// of the project's git folders; the caller holds the `agents` lock.
struct Prepared {
  claude::SpawnConfig config;
  agents::SessionFiles files;
  git_watch::Lease watch;
};

// Held from before the process starts: what is in the git folders then is the user's.
git_watch::Lease watch_git_folders(const Core& core, const Workspace& workspace) {
  return git_watch::watch(workspace.path, [core, id = workspace.id,
                                           project = workspace.path](const git_watch::Moved& m) {
    core.system_message(id, git_watch::chat_line(project, m));
  });
}

// The pump, with the session's hold on the watch, which ends with the process.
awaitable<void> pump_watched(git_watch::Lease watch, awaitable<void> pumping) {
  co_await std::move(pumping);
  watch.release();
}

awaitable<Prepared> session_config(Core core, const Workspace& workspace, const Agent& agent,
                                   const SessionSpec& spec, std::optional<std::string>& resume_id) {
  std::optional<fs::path> profile = claude_config_dir_of(core, workspace);
  // Read at every start: a project added meanwhile is hidden from the sessions after it.
  PelkoPlaces places = pelko_places(core, workspace);
  persona::GuardRules rules = guard_rules(workspace.policy);
  rules.claude_config_dir = profile;
  rules.hidden = guard::hidden_paths(places);
  fs::path policy_file = guard_policy_file(workspace.path, agent.id);

  std::string url = co_await core.mcp_url();
  std::string token = core.mcp_token(workspace.id, agent.id);
  GuardPolicy policy = persona::guard_policy(rules, workspace.path, agent.id, spec.workdir, spec.ui,
                                             approval_url(url, token));
  if (spec.read_only) persona::make_read_only(policy);
  write_guard_policy(workspace.path, agent.id, policy);

  if (spec.resume) {
    SessionMap saved = workspace.sessions();
    if (auto it = saved.find(agent.id); it != saved.end()) resume_id = it->second;
  }

  Prepared p;
  p.watch = watch_git_folders(core, workspace);
  // Written before the sandbox is worked out: it shows the member's folder only when there.
  p.files = agents::SessionFiles::write(
      workspace.path, agent.id,
      persona::system_prompt(workspace, agent, core.language(), core.skills()),
      persona::mcp_config(url, token));
  claude::SpawnConfig& config = p.config;
  config.workdir = spec.workdir;
  config.model = agent.model;
  config.system_prompt_file = p.files.prompt();
  config.settings = persona::settings(rules, spec.workdir, policy_file, agents::guard_exe());
  // Blocking only until bubblewrap has once been found to work.
  config.sandbox = sandbox::args(workspace, spec.workdir, profile,
                                 sandbox::Session{sandbox_mode(spec), agent.id}, places);
  config.resume = resume_id;
  config.claude_config_dir = profile;
  config.mcp_config_file = p.files.mcp_config();
  // No permission-prompt tool: the guard hook asks for approvals itself.
  config.permission_prompt_tool = std::nullopt;
  co_return p;
}

}  // namespace

// ---- the registry ----

awaitable<Handle> start_session(Core core, Workspace workspace, std::string agent_id,
                                SessionSpec spec) {
  AgentKey key{workspace.id, agent_id};
  auto& inner = core.inner();
  auto lock = co_await inner.agents_mutex.lock();

  if (auto it = inner.agents.find(key); it != inner.agents.end()) {
    Handle running = it->second;
    if (running->ui == spec.ui && running->read_only == spec.read_only) co_return running;
    // Another mode means another process; its own pump sees the exit.
    inner.agents.erase(it);
    co_await kill_removed(std::move(running));
  }

  std::optional<Agent> agent = workspace.agent(agent_id);
  if (!agent) fail("agent inconnu : {}", agent_id);

  std::optional<std::string> resume_id;
  auto configuring = session_config(core, workspace, *agent, spec, resume_id);
  Prepared prepared = co_await std::move(configuring);

  auto executor = co_await asio::this_coro::executor;
  async::Channel<claude::Output> output;
  bool confined = prepared.config.sandbox.has_value();
  auto session = claude::ClaudeSession::spawn(executor, std::move(prepared.config), output);
  auto handle = std::make_shared<AgentHandle>(spec.workdir, std::move(session), spec.task, spec.ui,
                                              spec.read_only, resume_id.has_value(),
                                              std::move(prepared.files));
  inner.agents[key] = handle;
  lock.unlock();

  core.set_status(workspace.id, agent_id, AgentState::Idle);
  // The prompt's files left out a link: the user is told (once) what the member did not get.
  core.post_refusals(workspace.id, workspace.path);
  if (confined) tell_scope_once(core, workspace.id);
  auto pumping = pump(core, workspace.id, *agent, handle, output);
  agents::detach(executor, pump_watched(std::move(prepared.watch), std::move(pumping)),
                 fmt::format("pump of {} in {}", agent_id, workspace.id));
  co_return handle;
}

awaitable<Handle> agent_session(Core core, Workspace workspace, std::string agent_id,
                                SessionSpec spec) {
  auto start =
      start_session(std::move(core), std::move(workspace), std::move(agent_id), std::move(spec));
  co_return co_await std::move(start);
}

awaitable<Handle> running_handle(Core core, std::string workspace_id, std::string agent_id) {
  auto& inner = core.inner();
  auto lock = co_await inner.agents_mutex.lock();
  auto it = inner.agents.find(AgentKey{workspace_id, agent_id});
  co_return it == inner.agents.end() ? nullptr : it->second;
}

awaitable<void> stop_session(Core core, std::string workspace_id, std::string agent_id) {
  Handle removed;
  {
    auto& inner = core.inner();
    auto lock = co_await inner.agents_mutex.lock();
    auto it = inner.agents.find(AgentKey{workspace_id, agent_id});
    if (it == inner.agents.end()) co_return;
    removed = std::move(it->second);
    inner.agents.erase(it);
  }
  co_await kill_removed(std::move(removed));
}

std::optional<fs::path> claude_config_dir_of(const Core& core, const Workspace& workspace) {
  auto s = core.state();
  const Account* account = s->registry.account(workspace.account_id);
  if (!account || !account->claude_config_dir) return std::nullopt;
  return fs::path(*account->claude_config_dir);
}

PelkoPlaces pelko_places(const Core& core, const Workspace& workspace) {
  PelkoPlaces places{core.config_dir(), {}};
  auto s = core.state();
  for (const WorkspaceEntry& entry : s->registry.workspaces)
    if (entry.id != workspace.id && !same_folder(entry.path, workspace.path))
      places.other_projects.emplace_back(entry.path);
  return places;
}

awaitable<Registration> forget_handle(Core core, std::string workspace_id, std::string agent_id,
                                      Handle handle,
                                      std::function<void(Registration)> while_locked) {
  auto& inner = core.inner();
  auto lock = co_await inner.agents_mutex.lock();
  Registration outcome = Registration::Absent;
  auto it = inner.agents.find(AgentKey{workspace_id, agent_id});
  if (it != inner.agents.end()) {
    if (it->second == handle) {
      inner.agents.erase(it);
      outcome = Registration::Removed;
    } else {
      outcome = Registration::Replaced;
    }
  }
  if (while_locked) while_locked(outcome);
  co_return outcome;
}

awaitable<void> close_session(Core core, std::string workspace_id, std::string agent_id,
                              Handle handle) {
  auto forgetting = forget_handle(core, workspace_id, agent_id, handle);
  co_await std::move(forgetting);
  co_await handle->kill();
}

awaitable<void> remove_workspace_and_stop(Core core, std::string workspace_id) {
  core.remove_workspace(workspace_id);
  std::vector<Handle> removed;
  {
    auto& inner = core.inner();
    auto lock = co_await inner.agents_mutex.lock();
    for (auto it = inner.agents.begin(); it != inner.agents.end();) {
      if (it->first.workspace_id == workspace_id) {
        removed.push_back(std::move(it->second));
        it = inner.agents.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& handle : removed) co_await handle->kill();
}

// ---- delivery ----

awaitable<void> send_to(Core core, Workspace workspace, std::string agent_id, Handle handle,
                        std::string text, bool from_user) {
  handle->set_pending(text);
  handle->interrupted.exchange(false);
  handle->user_turn.exchange(from_user);
  co_await handle->send_message(std::move(text));
  core.set_status(workspace.id, agent_id, AgentState::Working);
}

namespace {

awaitable<void> start_and_send(Core core, Workspace workspace, std::string agent_id,
                               SessionSpec spec, std::string text, bool from_user) {
  auto starting = agent_session(core, workspace, agent_id, std::move(spec));
  Handle handle = co_await std::move(starting);
  auto sending = send_to(core, std::move(workspace), agent_id, handle, std::move(text), from_user);
  co_await std::move(sending);
}

}  // namespace

awaitable<void> deliver(Core core, Workspace workspace, std::string agent_id, std::string text,
                        bool from_user) {
  SessionSpec spec;
  spec.workdir = workspace.path;
  spec.resume = agent_id == "chef";
  auto sending = start_and_send(std::move(core), std::move(workspace), std::move(agent_id),
                                std::move(spec), std::move(text), from_user);
  co_await std::move(sending);
}

awaitable<void> respawn_and_send(Core core, Workspace workspace, std::string agent_id,
                                 std::string text, bool from_user,
                                 std::optional<std::string> task) {
  SessionSpec spec;
  spec.workdir = workspace.path;
  spec.task = std::move(task);
  auto sending = start_and_send(std::move(core), std::move(workspace), std::move(agent_id),
                                std::move(spec), std::move(text), from_user);
  co_await std::move(sending);
}

// ---- interrupt ----

namespace {

Json interrupt_request() {
  return Json{{"type", "control_request"},
              {"request_id", uuid_v4()},
              {"request", {{"subtype", "interrupt"}}}};
}

// The registered sessions of the workspace's working members (only the named one when given).
awaitable<std::vector<std::pair<std::string, Handle>>> working_sessions(
    Core core, std::string workspace_id, std::optional<std::string> agent_id) {
  std::set<std::string> working;
  if (auto w = core.workspace(workspace_id))
    for (const auto& [id, status] : w->agent_states)
      if (status.state == AgentState::Working) working.insert(id);

  std::vector<std::pair<std::string, Handle>> found;
  auto& inner = core.inner();
  auto lock = co_await inner.agents_mutex.lock();
  for (const auto& [key, handle] : inner.agents) {
    if (key.workspace_id != workspace_id) continue;
    if (agent_id && key.agent_id != *agent_id) continue;
    if (working.count(key.agent_id)) found.emplace_back(key.agent_id, handle);
  }
  co_return found;
}

}  // namespace

awaitable<void> interrupt(Core core, std::string workspace_id,
                          std::optional<std::string> agent_id) {
  auto finding = working_sessions(core, workspace_id, std::move(agent_id));
  auto sessions = co_await std::move(finding);
  if (sessions.empty()) {
    core.system_message(workspace_id, "Personne ne travaille en ce moment.");
    co_return;
  }
  for (auto& [id, handle] : sessions) {
    // Set before the write: the end of the turn must see it.
    handle->interrupted.store(true);
    bool written = true;
    try {
      Json request = interrupt_request();
      co_await handle->write_line(std::move(request));
    } catch (const std::exception&) {
      written = false;  // a dead pipe: the kill below makes the pump report the member stopped
    }
    if (!written) co_await handle->kill();
    core.system_message(workspace_id,
                        fmt::format("{} s'est arrêté.", core.agent_name(workspace_id, id)));
  }
}

// ---- discussion reset ----

namespace {

// The project manager's session for the report: the running one, or, when it has a saved CLI
// session, one started to resume it. Null when there is none or it cannot start.
awaitable<Handle> report_session(Core core, Workspace workspace, bool had_saved) {
  auto finding = running_handle(core, workspace.id, "chef");
  Handle handle = co_await std::move(finding);
  if (handle || !had_saved) co_return handle;
  SessionSpec spec;
  spec.workdir = workspace.path;
  spec.resume = true;
  try {
    auto starting = agent_session(core, workspace, "chef", std::move(spec));
    handle = co_await std::move(starting);
  } catch (const std::exception& e) {
    log::info(kLog, "reset of {}: no session for the report: {}", workspace.id, display(e));
  }
  co_return handle;
}

// Asks for the report in the session, out of the chat's sight, and waits until the session
// is idle again: the request was taken, into a turn of its own or the one running, and that
// turn has ended.
awaitable<void> write_report(Core core, std::string workspace_id, Handle handle) {
  core.set_status(workspace_id, "chef", AgentState::Working, "rédige le compte rendu");
  handle->muted.store(true);
  try {
    co_await handle->send_message(std::string(kReportRequest));
  } catch (const std::exception&) {
    co_return;  // the process is gone: nothing to wait for
  }
  auto answered = handle->idle.wait_idle();
  auto bounded = async::with_timeout(std::move(answered), kReportWait);
  co_await std::move(bounded);  // past the limit the session is closed mid-turn
}

awaitable<void> reset_task(Core core, Workspace workspace, Agent member) {
  bool had_saved = workspace.sessions().count(member.id) > 0;
  Handle handle;
  if (member.id == "chef") {
    auto finding = report_session(core, workspace, had_saved);
    handle = co_await std::move(finding);
    if (handle) {
      auto reporting = write_report(core, workspace.id, handle);
      co_await std::move(reporting);
    }
  } else {
    auto finding = running_handle(core, workspace.id, member.id);
    handle = co_await std::move(finding);
  }
  if (handle) {
    auto closing = close_session(core, workspace.id, member.id, handle);
    co_await std::move(closing);
  }
  try {
    workspace.save_session(member.id, std::nullopt);
  } catch (const std::exception& e) {
    log::warn(kLog, "reset of {}: sessions.json: {}", member.id, display(e));
  }
  core.set_status(workspace.id, member.id, AgentState::Stopped);
  auto s = core.state();
  core.push_event(s, workspace.id, event::ChatReset{member.id, member.name});
}

}  // namespace

namespace {

// The workspace and the member a reset is for, checked before anything happens.
std::pair<Workspace, Agent> reset_target(const Core& core, const std::string& workspace_id,
                                         const std::optional<std::string>& agent_id) {
  std::string member_id = agent_id.value_or("chef");
  std::optional<Workspace> workspace = core.workspace(workspace_id);
  if (!workspace) fail("workspace inconnu");
  std::optional<Agent> member = workspace->agent(member_id);
  if (!member) fail("agent inconnu : {}", member_id);
  return {std::move(*workspace), std::move(*member)};
}

void start_reset(const asio::any_io_executor& executor, Core core, Workspace workspace,
                 Agent member) {
  std::string what = "discussion reset of " + member.id;
  agents::detach(executor, reset_task(std::move(core), std::move(workspace), std::move(member)),
                 std::move(what));
}

}  // namespace

awaitable<void> reset_chat(Core core, std::string workspace_id,
                           std::optional<std::string> agent_id) {
  auto [workspace, member] = reset_target(core, workspace_id, agent_id);
  auto executor = co_await asio::this_coro::executor;
  start_reset(executor, std::move(core), std::move(workspace), std::move(member));
}

}  // namespace pelko
