// Release and hand-over: what the ticket step and the project manager's ticket tools share
// to give a member its session for a ticket, free an agent, tell the project manager about a
// ticket, send a ticket back for rework, commit it and announce its changes.
#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/core.hpp"
#include "core/git.hpp"
#include "core/workflow.hpp"

namespace pelko {

namespace workflow {

// Turns the ticket's mode into session settings: Page sets ui, Review sets read_only, and Work
// leaves both unset. The task is begun on the handle once the session is there; release_agent
// later ends it.
async::awaitable<std::shared_ptr<AgentHandle>> ticket_session(Core core, Workspace workspace,
                                                              std::string agent_id,
                                                              std::string task_id,
                                                              TicketMode mode) {
  SessionSpec spec;
  spec.workdir = workspace.path;
  spec.task = task_id;
  spec.resume = true;
  spec.ui = mode == TicketMode::Page;
  spec.read_only = mode == TicketMode::Review;
  // The spec holds its own copy of task_id, which is still needed for begin_task below.
  auto starting = agent_session(std::move(core), std::move(workspace), std::move(agent_id),
                                std::move(spec));
  std::shared_ptr<AgentHandle> session = co_await std::move(starting);
  session->begin_task(std::move(task_id));
  co_return session;
}

}  // namespace workflow

namespace {

using async::awaitable;
using Handle = std::shared_ptr<AgentHandle>;

// Builds the message that asks for a decision. A note means the ticket failed and is quoted as the
// reason; without one the ticket is announced as ready. The review appears when both a reviewer
// and a review text are recorded, and a missing report leaves an empty section.
std::string handover_text(const Core& core, const std::optional<std::string>& note,
                          const Workspace& ws, const Task& task) {
  std::string state = note ? fmt::format("failed ({})", *note) : "is ready for your decision";
  std::string review;
  if (task.reviewer && task.review)
    review = fmt::format("\nReview by {}:\n{}", core.agent_name(ws.id, *task.reviewer),
                         *task.review);
  // With no uncommitted change the whole section is dropped, heading included.
  std::string changes = git::changes(ws.path, task.files);
  if (!changes.empty()) changes = "\nUncommitted changes:\n" + changes;
  return fmt::format(
      "[Pelko] Ticket {} \"{}\" by {} {}.\nReport:\n{}{}{}\n\nDecide: integrate (commits these "
      "files), rework (with the controller's points if any) or cancel (the files stay in the "
      "folder: revert them yourself if needed), tell the user in a few words, then refresh the "
      "summary with `set_point`.",
      task.id, task.title, core.agent_name(ws.id, task.assignee), state, task.report.value_or(""),
      review, changes);
}

std::string rework_text(const Task& task, const std::string& previous_report,
                        const std::string& feedback) {
  return fmt::format(
      "Ticket {}: {} — rework requested.\n\nOriginal brief:\n{}\n\nYour previous report:\n{}\n\n"
      "Feedback:\n{}\n\nYour previous work is already in the project folder. When done, call "
      "submit_report.",
      task.id, task.title, task.brief, previous_report, feedback);
}

// Sends `text` to the project manager, started when needed; a failure becomes a chat line.
awaitable<void> notify_chef(Core core, Workspace ws, std::string text) {
  std::string chef = "chef";
  std::string failure;
  // A std::exception from the delivery stops here, so the caller's own work goes on even when the
  // message could not be delivered.
  try {
    auto delivering = deliver(core, ws, chef, std::move(text), false);
    co_await std::move(delivering);
  } catch (const std::exception& e) {
    failure = display(e);
  }
  if (!failure.empty())
    core.system_message(ws.id,
                        fmt::format("Impossible de prévenir la cheffe de projet : {}", failure));
}

awaitable<void> release_agent(Core core, Workspace ws, std::string agent_id, Handle session,
                              std::string model) {
  // The task ends in both outcomes, before the agent's status changes. A session exactly at the
  // context limit is kept and the agent becomes Idle; one token more and the session is stopped.
  session->end_task();
  if (session->context_tokens.load() <= workflow::context_limit(model)) {
    core.set_status(ws.id, agent_id, AgentState::Idle);
    co_return;
  }
  // A fresh session for the agent's next work is cheaper than this conversation.
  auto stopping = stop_session(core, ws.id, agent_id);
  // Stopped is shown once the stop has completed; if stopping throws, the status stays as it was.
  co_await std::move(stopping);
  core.set_status(ws.id, agent_id, AgentState::Stopped);
}

awaitable<void> send_ticket_back(Core core, Workspace ws, std::string task_id,
                              std::string feedback) {
  // This is a local copy taken before the update, so the rework text below quotes the report as it
  // stood before SendBack.
  Task task = team::open_task(ws, task_id);
  std::string previous_report = task.report.value_or("");
  // The change must be stored before tasks_changed runs, because that method reads the tasks back
  // from memory.
  ws.memory().update_task(task.id, task_change::SendBack{});
  core.tasks_changed(ws.id, task.id);

  auto mode = workflow::is_interface_ticket(task) ? workflow::TicketMode::Page
                                                  : workflow::TicketMode::Work;
  // The ticket is already marked as sent back here. An exception from the session or the sending
  // reaches the caller and leaves that change in place.
  auto starting = workflow::ticket_session(core, ws, task.assignee, task.id, mode);
  Handle session = co_await std::move(starting);
  auto sending = send_to(core, ws, task.assignee, session,
                         rework_text(task, previous_report, feedback), false);
  co_await std::move(sending);
}

}  // namespace

// The coroutine takes its Core by value, so it works on a copy of this object and does not depend
// on this one outliving it.
awaitable<void> Core::release(Workspace workspace, std::string agent_id, Handle session,
                              std::string model) const {
  return release_agent(*this, std::move(workspace), std::move(agent_id), std::move(session),
                       std::move(model));
}

awaitable<void> Core::hand_to_chef(std::optional<std::string> note, Workspace workspace,
                                   Task task) const {
  // This is a plain function that returns a coroutine: the text, git changes included, is composed
  // at the call and not when the result is awaited. It must also be built before the workspace is
  // moved away.
  std::string text = handover_text(*this, note, workspace, task);
  return notify_chef(*this, std::move(workspace), std::move(text));
}

awaitable<void> Core::tell_chef(Workspace workspace, Task task, std::string note) const {
  std::string text = fmt::format(
      "[Pelko] Ticket {} \"{}\" by {} {}. Nothing to decide: tell the user in one or two "
      "sentences, then refresh the summary with `set_point`.",
      task.id, task.title, agent_name(workspace.id, task.assignee), note);
  return notify_chef(*this, std::move(workspace), std::move(text));
}

awaitable<void> Core::send_back(Workspace workspace, std::string task_id,
                                std::string feedback) const {
  return send_ticket_back(*this, std::move(workspace), std::move(task_id), std::move(feedback));
}

// Reports each outcome as a phrase to show. A folder without a repository, a ticket without
// recorded edits and a commit that git_files declines are ordinary results here, not exceptions.
std::string Core::commit_ticket(const Workspace& workspace, const Task& task) const {
  if (!git::is_repo(workspace.path)) return "not a git repository, nothing committed";
  if (task.files.empty()) return "no file edit recorded, nothing committed";
  std::string message = git::commit_message(task.id, task.title);
  if (!git::commit_files(workspace.path, task.files, message))
    return "the files were already committed or unchanged";
  // The number comes from the ticket's recorded files: one gives "1 file committed", three give "3
  // files committed".
  std::size_t n = task.files.size();
  return fmt::format("{} file{} committed", n, n == 1 ? "" : "s");
}

// Reloads the workspace's tasks from memory, publishes the changed one and then saves. An unknown
// workspace or ticket ends the call early, with no event and no save.
void Core::tasks_changed(const std::string& workspace_id, const std::string& task_id) const {
  {
    // The inner block destroys `s` before save_point is called, so the state is not held during
    // the save.
    auto s = state();
    Workspace* w = s->workspace(workspace_id);
    if (!w) return;
    w->tasks = w->memory().tasks();
    auto task = std::find_if(w->tasks.begin(), w->tasks.end(),
                             [&](const Task& t) { return t.id == task_id; });
    if (task == w->tasks.end()) return;
    // The assignee's id stands in for the name when the workspace has no such member.
    std::string assignee_name = task->assignee;
    if (auto member = w->agent(task->assignee)) assignee_name = member->name;
    push_event(s, workspace_id, event::TaskUpdated{*task, std::move(assignee_name)});
  }
  save_point(workspace_id);
}

}  // namespace pelko
