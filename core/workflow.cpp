// The ticket step: each end of a turn of an agent whose session holds a ticket moves the
// ticket on without the project manager where it can. The expert's work is recorded and
// checked, then reviewed by its controller; the controller's verdict commits it, sends it
// back once, or hands it to the project manager.
#include <algorithm>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/claude_process.hpp"
#include "core/core.hpp"
#include "core/sandbox.hpp"
#include "core/skills.hpp"
#include "core/workflow.hpp"

namespace pelko {

namespace workflow {

// The match is case-sensitive: a name containing "opus" gets 140,000, while any other name, an
// empty one included, gets 100,000.
std::uint64_t context_limit(std::string_view model) {
  return model.find("opus") != std::string_view::npos ? kOpusContextLimit : kContextLimit;
}

std::string interface_title(std::string_view request) {
  return std::string(kInterfacePrefix) + first_chars(request, kInterfaceTitleChars);
}

// The title is the only mark of such a ticket, so retitling one changes how work() treats it: with
// the prefix, the project checks are skipped.
bool is_interface_ticket(const Task& task) { return task.title.starts_with(kInterfacePrefix); }

std::optional<Agent> designer_of(const Workspace& workspace) {
  for (const Agent& member : workspace.team)
    for (const std::string& skill : member.skills)
      if (skills::canonical(skill) == "designer") return member;
  return std::nullopt;
}

}  // namespace workflow

namespace {

using async::awaitable;
using Handle = std::shared_ptr<AgentHandle>;

std::optional<Task> find_task(const Workspace& ws, const std::string& id) {
  // Reads the tasks through a new Memory on the project's path, not from the list carried in `ws`,
  // which is only that copy's snapshot.
  for (Task& task : ws.memory().tasks())
    if (task.id == id) return std::move(task);
  return std::nullopt;
}

// A status change of the step: a failure is ignored, the step goes on with what it holds.
void set_ticket_status(const Workspace& ws, const Task& task, TaskStatus status) {
  try {
    ws.memory().update_task(task.id, task_change::SetStatus{status});
  } catch (const std::exception&) {
  }
}

// Failures are swallowed here too: both callers still have to release the session afterwards, and
// an exception would skip that and leave the ticket without a decision.
void record(const Workspace& ws, const Task& task, const TaskChange& change) {
  try {
    ws.memory().update_task(task.id, change);
  } catch (const std::exception&) {
  }
}

// A submitted text wins even when it is empty; `last` serves only when nothing was submitted, and
// `none` only when `last` is empty as well.
std::string or_last(const std::optional<std::string>& submitted, const std::string& last,
                    std::string_view none) {
  if (submitted) return *submitted;
  return last.empty() ? std::string(none) : last;
}

// What one ticket step knows: the workspace as the step found it, the ticket as first read,
// and the agent's session.
class TicketStep {
 public:
  // `session` must not be null. The member order matters: last_text_ is read through session_,
  // because the parameter has already been moved from by then.
  TicketStep(Core core, Workspace ws, std::string agent_id, Task task, Handle session,
             std::optional<std::string> reason, bool interrupted)
      : core_(std::move(core)),
        ws_(std::move(ws)),
        agent_(std::move(agent_id)),
        task_(std::move(task)),
        session_(std::move(session)),
        reason_(std::move(reason)),
        interrupted_(interrupted),
        last_text_(session_->last_text()) {
    // An agent no longer in the team leaves model_ empty, and release() passes it on like that.
    if (auto member = ws_.agent(agent_)) model_ = member->model;
  }

  // False when the ticket has no reviewer, so the turn then counts as the expert's.
  bool by_reviewer() const { return task_.reviewer == agent_; }
  awaitable<void> review();
  awaitable<void> work();

 private:
  std::string name(const std::string& id) const { return core_.agent_name(ws_.id, id); }
  std::string expert() const { return name(task_.assignee); }
  void say(const std::string& text) const { core_.system_message(ws_.id, text); }

  // The ticket as stored now, or the first copy when it is gone.
  Task reloaded() const { return find_task(ws_, task_.id).value_or(task_); }
  awaitable<void> release() {
    auto releasing = core_.release(ws_, agent_, session_, model_);
    co_await std::move(releasing);
  }
  // Ends a path: the status stored and announced, then the project manager asked to decide.
  awaitable<void> hand_over(const Task& ticket, TaskStatus status,
                            std::optional<std::string> note) {
    // Stored before it is announced, so that whoever reads the tasks on the announcement finds the
    // new status.
    set_ticket_status(ws_, ticket, status);
    core_.tasks_changed(ws_.id, ticket.id);
    auto handing = core_.hand_to_chef(std::move(note), ws_, ticket);
    co_await std::move(handing);
  }
  // The one automatic rework; false, with the failure told in the chat, when it failed.
  awaitable<bool> send_back(const Task& ticket, std::string feedback) {
    std::string failure;
    try {
      auto sending = core_.send_back(ws_, ticket.id, std::move(feedback));
      co_await std::move(sending);
    } catch (const std::exception& e) {
      failure = display(e);
    }
    if (failure.empty()) co_return true;
    say(fmt::format("Renvoi impossible : {}", failure));
    co_return false;
  }
  awaitable<void> commit(const Task& ticket);
  awaitable<bool> review_by(const Task& ticket);

  Core core_;
  // A snapshot: status and report changes go to the project's memory and do not show here, hence
  // reloaded().
  Workspace ws_;
  std::string agent_;
  Task task_;
  Handle session_;
  // Why the turn stopped short; empty after a normal end. When set, it rules out checks, review,
  // commit and automatic rework.
  std::optional<std::string> reason_;
  bool interrupted_;  // the user stopped the turn
  std::string last_text_;
  std::string model_;
};

awaitable<void> TicketStep::review() {
  std::string text = or_last(task_.review, last_text_, "(no review)");
  if (reason_) text = fmt::format("(the controller stopped: {})\n{}", *reason_, text);
  // Recorded before reloaded() below, so that the ticket handed on carries this review.
  record(ws_, task_, task_change::Review{text});
  co_await release();
  Task ticket = reloaded();

  // A review the user stopped is no verdict, whatever it said so far: the project manager
  // decides.
  Verdict verdict = interrupted_ ? Verdict::None : team::verdict(text);
  // An approval found in the text does not count when the controller stopped on an error: nothing
  // is committed then.
  if (verdict == Verdict::Approved && !reason_) {
    co_await commit(ticket);
    co_return;
  }
  // The count is shared with the failed checks in work(). With reworks at 0 the ticket goes back
  // to the expert; at 1 the same verdict falls through to the project manager.
  if (verdict == Verdict::ChangesRequested && !reason_ && ticket.reworks == 0) {
    say(fmt::format("↩ {} renvoyé à {} par {}.", ticket.id, expert(), name(agent_)));
    set_ticket_status(ws_, ticket, TaskStatus::Review);
    if (co_await send_back(ticket, text)) co_return;
    // The rework may have got as far as reopening the ticket: store and show "review" again.
  }
  // Reached without a usable verdict, after an interrupted or failed review, when the rework is
  // already spent, or when sending back failed.
  co_await hand_over(ticket, TaskStatus::Review, std::nullopt);
}

// Integrates an approved ticket. It is marked Done only once the commit has succeeded; otherwise
// it stays in Review and the project manager gets the error.
awaitable<void> TicketStep::commit(const Task& ticket) {
  std::string outcome, failure;
  try {
    outcome = core_.commit_ticket(ws_, ticket);
  } catch (const std::exception& e) {
    failure = display(e);
  }
  // Handled outside the catch block because C++ does not allow co_await inside a handler.
  if (!failure.empty()) {
    co_await hand_over(ticket, TaskStatus::Review,
                       fmt::format("approved, but the commit failed: {}", failure));
    co_return;
  }
  set_ticket_status(ws_, ticket, TaskStatus::Done);
  core_.tasks_changed(ws_.id, ticket.id);
  say(fmt::format("✅ {} approuvé par {} : {}", ticket.id, name(agent_), outcome));
  auto telling = core_.tell_chef(
      ws_, ticket, fmt::format("was approved by {} and integrated ({})", name(agent_), outcome));
  co_await std::move(telling);
}

// Ends the expert's turn: collect the report and edited files, run the checks, record everything,
// free the session, then choose between rework, review and hand-over.
awaitable<void> TicketStep::work() {
  std::string report = or_last(task_.report, last_text_, "(no report)");
  std::vector<std::string> edited = session_->end_task();
  std::optional<checks::Report> checked;
  // `checked` stays empty when the checks are skipped, and below an empty value does not count as
  // a failure.
  if (!reason_ && !workflow::is_interface_ticket(task_)) {
    core_.set_status(ws_.id, agent_, AgentState::Working, std::string(workflow::kChecksDetail));
    auto checking = core_.run_checks(ws_);
    checked = co_await std::move(checking);
  }
  if (checked) report = fmt::format("{}\n\nProject checks:\n{}", report, checked->text);
  // The stored report includes the check results, and review_brief() later quotes it to the
  // controller; recording must therefore come before review_by().
  record(ws_, task_, task_change::TurnRecorded{report, std::move(edited)});
  co_await release();
  Task ticket = reloaded();

  if (checked && !checked->passed) {
    if (ticket.reworks == 0) {
      say(fmt::format("✘ Vérifications du projet échouées : {} repart chez {}.", ticket.id,
                      name(agent_)));
      set_ticket_status(ws_, ticket, TaskStatus::Review);
      std::string feedback = fmt::format(
          "The project checks failed on your work:\n{}\nFix it (run the checks yourself before "
          "reporting).",
          checked->text);
      // When sending back fails, control falls through and the ticket is handed over as Failed,
      // just as if its rework had been spent.
      if (co_await send_back(ticket, std::move(feedback))) co_return;
    }
    co_await hand_over(ticket, TaskStatus::Failed, "the project checks failed, see the report");
    co_return;
  }
  // The order of the test matters: a turn that stopped with a reason never starts a review.
  if (!reason_ && co_await review_by(ticket)) co_return;
  // Also the end for a ticket without a controller or whose review could not start: it waits in
  // Review with no note. A stopped turn gives Failed, with its reason as the note.
  co_await hand_over(ticket, reason_ ? TaskStatus::Failed : TaskStatus::Review, reason_);
}

// True when the controller took the ticket; a review that could not start is told in the chat.
awaitable<bool> TicketStep::review_by(const Task& ticket) {
  std::optional<Agent> controller = team::controller_of(ws_, agent_);
  if (!controller) co_return false;
  std::string failure;
  try {
    auto starting = core_.start_review(ws_, ticket, *controller);
    co_await std::move(starting);
  } catch (const std::exception& e) {
    // This includes the refusal by review_ticket() when the controller is busy.
    failure = display(e);
  }
  if (failure.empty()) co_return true;
  say(fmt::format("Pas de relecture par {} : {}", controller->name, failure));
  co_return false;
}

awaitable<void> ticket_step(Core core, std::string workspace_id, std::string agent_id,
                            std::string task_id, std::optional<std::string> reason,
                            bool interrupted) {
  std::optional<Workspace> ws = core.workspace(workspace_id);
  if (!ws) co_return;
  std::optional<Task> task = find_task(*ws, task_id);
  // A ticket cancelled, integrated or sent elsewhere meanwhile is no longer this turn's.
  if (!task || task->status != TaskStatus::InProgress) co_return;
  auto finding = running_handle(core, workspace_id, agent_id);
  Handle session = co_await std::move(finding);
  // Without a running session there is no last text to read and nothing to release, so the ticket
  // is left as it stands.
  if (!session) co_return;

  // review() and work() are coroutines that use the step's members after each suspension; this
  // pointer keeps the step alive until the awaited one ends.
  auto step = std::make_shared<TicketStep>(core, std::move(*ws), std::move(agent_id),
                                           std::move(*task), std::move(session), std::move(reason),
                                           interrupted);
  auto stepping = step->by_reviewer() ? step->review() : step->work();
  co_await std::move(stepping);
}

// Once a reviewer is set, the ticket is the reviewer's until a review is recorded. With assignee
// "a", reviewer "b" and no review yet, it is open for "b" and not for "a".
bool left_open(const Task& t, const std::string& agent_id) {
  if (t.status != TaskStatus::InProgress) return false;
  if (t.reviewer) return *t.reviewer == agent_id && !t.review;
  return t.assignee == agent_id;
}

awaitable<void> fail_open_ticket(Core core, std::string workspace_id, std::string agent_id,
                                 std::string task_id) {
  std::optional<Workspace> ws = core.workspace(workspace_id);
  if (!ws) co_return;
  std::optional<Task> task = find_task(*ws, task_id);
  if (!task || !left_open(*task, agent_id)) co_return;
  // The stop reason steers the step: an expert's ticket ends as Failed without checks, a
  // controller's goes to the project manager in Review.
  auto finishing = ticket_step(core, std::move(workspace_id), std::move(agent_id),
                               std::move(task_id), std::string(workflow::kStoppedReason), false);
  co_await std::move(finishing);
}

std::string review_brief(const Core& core, const Workspace& ws, const Task& task) {
  std::string expert = core.agent_name(ws.id, task.assignee);
  std::string files = task.files.empty() ? "(no file edit recorded)" : join(task.files, ", ");
  // The answer comes back through review(), where team::verdict reads it, so the verdict wording
  // asked for here must stay in step with that function.
  return fmt::format(
      "Review of ticket {}: {}\n\nBrief given to {}:\n{}\n\n{}'s report:\n{}\n\nThe changes are "
      "uncommitted in the project folder (`git status`, `git diff`). Files {} edited: {}. You may "
      "not modify files. When done, call submit_report: start with VERDICT: APPROVED or VERDICT: "
      "CHANGES REQUESTED.",
      task.id, task.title, expert, task.brief, expert, task.report.value_or(""), expert, files);
}

awaitable<void> review_ticket(Core core, Workspace ws, Task task, Agent controller) {
  auto finding = running_handle(core, ws.id, controller.id);
  // Checked before the ticket is touched, so a refusal changes nothing. A controller that is
  // running but holds no ticket is accepted.
  if (Handle busy = co_await std::move(finding); busy && busy->task())
    fail("{} is busy", controller.name);
  // Stores the controller as reviewer before its session starts, since ticket_step() uses that
  // field to tell a review turn from a work turn. If a later step throws, review_by() reports it
  // and work() puts the ticket in Review.
  Task saved = ws.memory().update_task(task.id, task_change::StartReview{controller.id});
  core.tasks_changed(ws.id, saved.id);

  auto starting =
      workflow::ticket_session(core, ws, controller.id, saved.id, workflow::TicketMode::Review);
  Handle session = co_await std::move(starting);

  core.system_message(ws.id, fmt::format("🔎 {} relit le travail de {} ({}).", controller.name,
                                         core.agent_name(ws.id, saved.assignee), saved.id));
  // The brief is built from `saved`, the ticket as just stored, so it holds the report and files
  // recorded by work().
  auto sending = send_to(core, ws, controller.id, session, review_brief(core, ws, saved), false);
  co_await std::move(sending);
}

awaitable<std::optional<checks::Report>> check_project(Core core, Workspace ws) {
  std::optional<std::filesystem::path> profile = claude_config_dir_of(core, ws);
  // `ws` is captured by reference, which holds because it lives in this coroutine's frame until
  // run_all is done; the profile and places are worked out once and copied in.
  checks::SandboxArgs sandbox = [&ws, profile, places = pelko_places(core, ws)] {
    return sandbox::args(ws, ws.path, profile, sandbox::Session{}, places);
  };
  auto running = checks::run_all(ws.policy.checks, ws.path, std::move(sandbox),
                                 core.inner().check_limit);
  co_return co_await std::move(running);
}

}  // namespace

// The core is passed on by value, here and in the wrappers below, so the coroutine does not depend
// on this object staying alive.
awaitable<void> Core::finish_task(std::string workspace_id, std::string agent_id,
                                  std::string task_id, std::optional<std::string> error,
                                  bool interrupted) const {
  return ticket_step(*this, std::move(workspace_id), std::move(agent_id), std::move(task_id),
                     std::move(error), interrupted);
}

// Does nothing when the ticket is gone, no longer in progress, or in the hands of another agent.
awaitable<void> Core::fail_if_open(std::string workspace_id, std::string agent_id,
                                   std::string task_id) const {
  return fail_open_ticket(*this, std::move(workspace_id), std::move(agent_id), std::move(task_id));
}

awaitable<std::optional<checks::Report>> Core::run_checks(Workspace workspace) const {
  return check_project(*this, std::move(workspace));
}

awaitable<void> Core::start_review(Workspace workspace, Task task, Agent controller) const {
  return review_ticket(*this, std::move(workspace), std::move(task), std::move(controller));
}

}  // namespace pelko
