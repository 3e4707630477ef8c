// The session pump: one task per agent session that turns the CLI's output items into chat
// deltas and messages, tool events, statuses, usage, quota reports, the saved CLI session id
// and ticket steps, and settles the session when its process ends.
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <functional>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace pelko {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace out = claude::output;
using async::awaitable;
using Handle = std::shared_ptr<AgentHandle>;

namespace {

constexpr std::string_view kLog = "pelko_core::agents";
constexpr std::string_view kNoReason = "le processus s'est arrêté";

std::string_view without_prefix(std::string_view name) {
  if (name.substr(0, kToolPrefix.size()) == kToolPrefix) name.remove_prefix(kToolPrefix.size());
  return name;
}

std::string text_of(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The path as given, or the part after `workdir` when `workdir` leads it (whole components).
std::string relative_to(const fs::path& workdir, const std::string& text) {
  fs::path path(text);
  auto [w, p] = std::mismatch(workdir.begin(), workdir.end(), path.begin(), path.end());
  if (w != workdir.end()) return text;
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest.string();
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string describe(const fs::path& workdir, std::string_view tool, const Json& input) {
  auto path = [&](const char* key) { return relative_to(workdir, text_of(input, key)); };
  auto text = [&](const char* key) { return text_of(input, key); };
  if (tool == "Bash") return first_line(text("command"));
  if (tool == "Read" || tool == "Edit" || tool == "Write" || tool == "MultiEdit")
    return path("file_path");
  if (tool == "NotebookEdit") return path("notebook_path");
  if (tool == "Glob" || tool == "Grep") return text("pattern");
  if (tool == "Task" || tool == "Agent") return text("description");
  if (tool == "WebFetch") return text("url");
  if (tool == "WebSearch") return text("query");
  if (tool == "start" || tool == "cancel" || tool == "rework" || tool == "integrate")
    return text("task");
  if (tool == "delegate") return fmt::format("→ {} : {}", text("assignee"), text("title"));
  if (tool == "plan") return "backlog : " + text("title");
  if (tool == "hire") return text("skill") + " " + text("name");
  if (tool == "write_report") return text("title");
  if (tool == "record_decision") return text("decision");
  return {};
}

// The last line of the error stream, without its line ending.
std::string exit_reason(const std::string& stderr_tail) {
  std::string_view s = stderr_tail;
  if (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  }
  if (auto nl = s.rfind('\n'); nl != std::string_view::npos) s.remove_prefix(nl + 1);
  return s.empty() && stderr_tail.empty() ? std::string(kNoReason) : std::string(s);
}

struct PendingDelta {
  std::string message_id;
  std::string text;
};

// Detached ticket step: owns its copies, the pump does not wait for it.
awaitable<void> ticket_step(Core core, std::string workspace_id, std::string agent_id,
                            std::string task_id, std::optional<std::string> error,
                            bool interrupted) {
  co_await core.finish_task(std::move(workspace_id), std::move(agent_id), std::move(task_id),
                            std::move(error), interrupted);
}

// One session's pump: the items are handled one after the other.
class Pump {
 public:
  Pump(Core core, std::string workspace_id, std::string agent_id, Handle handle)
      : core_(std::move(core)),
        ws_(std::move(workspace_id)),
        agent_(std::move(agent_id)),
        h_(std::move(handle)) {}

  void delta(out::Delta d) {
    if (!visible()) return;
    if (pending_ && pending_->message_id == d.message_id) {
      pending_->text += d.text;
      return;
    }
    flush();
    pending_ = PendingDelta{std::move(d.message_id), std::move(d.text)};
  }

  bool has_pending() const { return pending_.has_value(); }

  void flush() {
    if (!pending_) return;
    PendingDelta d = std::move(*pending_);
    pending_.reset();
    core_.send_live(
        live::ChatDelta{ws_, agent_, name(), std::move(d.message_id), std::move(d.text)});
  }

  void text(out::Text t) {
    h_->set_last_text(t.text);
    if (!visible()) return;
    std::string author = name();
    auto s = core_.state();
    core_.push_event(
        s, ws_, event::ChatMessage{agent_, author, std::move(t.text), std::move(t.message_id), {}});
  }

  void tool_use(const out::ToolUse& t) {
    if (auto file = edited_file(h_->workdir, t.name, t.input))
      h_->add_edited_file(std::move(*file));
    std::string detail = tool_detail(h_->workdir, t.name, t.input);
    std::string tool(without_prefix(t.name));
    core_.set_status(ws_, agent_, AgentState::Working, detail.empty() ? tool : tool + " " + detail);
    if (h_->muted.load()) return;
    std::string author = name();
    auto s = core_.state();
    core_.push_event(s, ws_, event::AgentTool{agent_, author, std::move(tool), std::move(detail)});
  }

  void task_summary(out::TaskSummary t) {
    core_.set_status(ws_, agent_, AgentState::Working, std::move(t.detail));
  }

  void context(const out::Context& c) { h_->context_tokens.store(c.tokens); }

  void taken() { h_->idle.taken(); }

  void init(const out::Init& i) {
    h_->started.store(true);
    auto w = core_.workspace(ws_);
    if (!w) return;
    try {
      w->save_session(agent_, i.session_id);
    } catch (const std::exception& e) {
      log::warn(kLog, "sessions.json of {}: {}", ws_, display(e));
    }
  }

  void end_of_turn(out::Result r) {
    add_usage(r.usage);
    core_.set_status(ws_, agent_, AgentState::Idle);
    bool was_interrupted = h_->interrupted.exchange(false);
    // A result before the CLI's start is its report of a start that failed (a saved session it
    // cannot resume): no turn ran, and the process exit that follows explains or restarts.
    bool ran = h_->started.load();
    if (ran && !was_interrupted && r.error)
      core_.system_message(ws_, fmt::format("{} a rencontré une erreur : {}", name(), *r.error));
    warn_if_heavy();
    h_->idle.turn_ended();
    if (auto task = h_->task(); task && ran) {
      std::optional<std::string> error = was_interrupted ? std::nullopt : r.error;
      agents::detach(executor_,
                     ticket_step(core_, ws_, agent_, std::move(*task), std::move(error),
                                 was_interrupted),
                     "ticket step of " + agent_);
    }
  }

  void rate_limit(out::RateLimit r) {
    std::string account;
    if (auto w = core_.workspace(ws_)) account = w->account_id;
    std::vector<RateLimit> limits;
    {
      auto s = core_.state();
      auto& list = s->limits[account];
      auto same = std::find_if(list.begin(), list.end(),
                               [&](const RateLimit& l) { return l.kind == r.limit.kind; });
      if (same != list.end())
        *same = std::move(r.limit);
      else
        list.push_back(std::move(r.limit));
      limits = list;
    }
    core_.send_live(live::LimitsUpdated{std::move(account), std::move(limits)});
  }

  awaitable<void> exited(out::Exited e);

  void set_executor(asio::any_io_executor ex) { executor_ = std::move(ex); }

 private:
  bool visible() const { return !h_->muted.load() && (agent_ == "chef" || h_->user_turn.load()); }
  std::string name() const { return core_.agent_name(ws_, agent_); }

  void add_usage(const Usage& u) {
    std::optional<Usage> totals;
    {
      auto s = core_.state();
      Workspace* w = s->workspace(ws_);
      if (!w) return;
      Usage& t = w->usage[agent_];
      t.input_tokens += u.input_tokens;
      t.output_tokens += u.output_tokens;
      t.cache_read_tokens += u.cache_read_tokens;
      t.cache_creation_tokens += u.cache_creation_tokens;
      t.turns += u.turns;
      totals = t;
      try {
        w->save_usage();
      } catch (const std::exception& e) {
        log::warn(kLog, "usage.json of {}: {}", ws_, display(e));
      }
    }
    core_.send_live(live::UsageUpdated{ws_, agent_, *totals});
  }

  void warn_if_heavy() {
    std::uint64_t tokens = h_->context_tokens.load();
    if (agent_ != "chef" || tokens <= kHeavyContextTokens || h_->heavy_warned.exchange(true))
      return;
    core_.system_message(ws_,
                         fmt::format("Le contexte de {} devient lourd ({} k tokens). « Nouvelle "
                                     "discussion » : compte rendu, puis elle repart légère.",
                                     name(), tokens / 1000));
  }

  // The final status of a session that ended while still registered (or that someone else
  // removed): run under the registry lock, so that a session started meanwhile keeps its own.
  void settle(Registration outcome, bool started, const std::string& stderr_tail) {
    if (outcome == Registration::Replaced) return;
    if (started || outcome == Registration::Absent) {
      // Absent: stopped on purpose (a stop, a reset, a removed workspace).
      core_.set_status(ws_, agent_, AgentState::Stopped);
    } else if (!h_->resumed) {
      std::string reason = exit_reason(stderr_tail);
      agents::report_failure(core_, ws_, agent_, reason,
                             fmt::format("Claude Code n'a pas démarré : {}", reason));
    }
  }

  awaitable<bool> restart_unresumed();

  Core core_;
  std::string ws_;
  std::string agent_;
  Handle h_;
  asio::any_io_executor executor_;
  std::optional<PendingDelta> pending_;
};

// A resumed session that died before its start: forget the saved CLI session and send the
// pending message to a fresh one. True when the fresh session took it.
awaitable<bool> Pump::restart_unresumed() {
  std::optional<Workspace> w = core_.workspace(ws_);
  std::optional<std::string> message;
  if (w) {
    try {
      w->save_session(agent_, std::nullopt);
    } catch (const std::exception& e) {
      log::warn(kLog, "sessions.json of {}: {}", ws_, display(e));
    }
    message = h_->pending();
  }
  if (!message) {
    // Nothing to carry over: the member has no process any more.
    core_.set_status(ws_, agent_, AgentState::Stopped);
    co_return false;
  }
  std::exception_ptr failure;
  try {
    auto restarting =
        respawn_and_send(core_, *w, agent_, std::move(*message), h_->user_turn.load(), h_->task());
    co_await std::move(restarting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  std::string why = display(failure);
  agents::report_failure(core_, ws_, agent_, why,
                         fmt::format("Impossible de relancer l'agent : {}", why));
  co_return false;
}

awaitable<void> Pump::exited(out::Exited e) {
  h_->remove_files();
  bool started = h_->started.load();
  // A resumed session that died before its start may be restarted below, its ticket carried
  // over. Any other ticket left open is settled now, while the session is still registered:
  // the ticket step looks the session up. (A session someone stopped is no longer registered,
  // and its ticket is that someone's business.)
  bool may_restart = !started && h_->resumed;
  if (auto task = h_->task(); task && !may_restart) {
    auto failing = core_.fail_if_open(ws_, agent_, std::move(*task));
    co_await std::move(failing);
  }
  std::function<void(Registration)> settling = [this, started, &e](Registration outcome) {
    settle(outcome, started, e.stderr_tail);
  };
  auto forgetting = forget_handle(core_, ws_, agent_, h_, std::move(settling));
  Registration outcome = co_await std::move(forgetting);
  h_->idle.exited();
  if (outcome == Registration::Replaced) co_return;  // the newer session owns the member

  if (outcome == Registration::Removed && may_restart) {
    // A restarted session carries the ticket on; without one the ticket stays as it is.
    auto restarting = restart_unresumed();
    co_await std::move(restarting);
  }
}

// Waits for the next item; with text pending, only for `window`, then publishes it.
awaitable<std::optional<claude::Output>> next_item(Pump& pump,
                                                   const async::Channel<claude::Output>& output,
                                                   std::chrono::milliseconds window) {
  for (;;) {
    if (!pump.has_pending()) co_return co_await output.recv();
    auto receiving = output.recv();
    auto bounded = async::with_timeout(std::move(receiving), window);
    auto got = co_await std::move(bounded);
    if (got) co_return std::move(*got);
    pump.flush();
  }
}

}  // namespace

std::string tool_detail(const fs::path& workdir, std::string_view name, const Json& input) {
  std::string detail = describe(workdir, without_prefix(name), input);
  if (count_chars(detail) > kToolDetailChars) detail = first_chars(detail, kToolDetailChars) + "…";
  return detail;
}

std::optional<std::string> edited_file(const fs::path& workdir, std::string_view name,
                                       const Json& input) {
  const char* key = nullptr;
  if (name == "Edit" || name == "Write" || name == "MultiEdit") key = "file_path";
  if (name == "NotebookEdit") key = "notebook_path";
  if (!key || !input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return relative_to(workdir, it->get<std::string>());
}

awaitable<void> pump(Core core, std::string workspace_id, Agent agent, Handle handle,
                     async::Channel<claude::Output> output, std::chrono::milliseconds window) {
  Pump p(std::move(core), std::move(workspace_id), agent.id, std::move(handle));
  p.set_executor(co_await asio::this_coro::executor);
  for (;;) {
    auto waiting = next_item(p, output, window);
    std::optional<claude::Output> item = co_await std::move(waiting);
    if (!item) co_return;  // every sender gone without an exit: nothing left to settle
    if (!std::holds_alternative<out::Delta>(*item)) p.flush();
    if (auto* e = std::get_if<out::Exited>(&*item)) {
      auto settling = p.exited(std::move(*e));
      co_await std::move(settling);
      co_return;
    }
    try {
      std::visit(
          [&p](auto&& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, out::Delta>)
              p.delta(std::move(v));
            else if constexpr (std::is_same_v<T, out::Text>)
              p.text(std::move(v));
            else if constexpr (std::is_same_v<T, out::ToolUse>)
              p.tool_use(v);
            else if constexpr (std::is_same_v<T, out::TaskSummary>)
              p.task_summary(std::move(v));
            else if constexpr (std::is_same_v<T, out::Context>)
              p.context(v);
            else if constexpr (std::is_same_v<T, out::Result>)
              p.end_of_turn(std::move(v));
            else if constexpr (std::is_same_v<T, out::RateLimit>)
              p.rate_limit(std::move(v));
            else if constexpr (std::is_same_v<T, out::Init>)
              p.init(v);
            else if constexpr (std::is_same_v<T, out::Taken>)
              p.taken();
          },
          std::move(*item));
    } catch (const std::exception& e) {
      // One item that could not be handled must not end the session's pump.
      log::error(kLog, "item of {}: {}", agent.id, display(e));
    }
  }
}

}  // namespace pelko
