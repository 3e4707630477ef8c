// The project manager's ticket tools: plan, delegate and start tickets, and decide on those
// that come back (integrate, rework, cancel). Starting a ticket chooses who works, marks
// the ticket in progress, prepares the folder, opens the expert's session and sends it the
// ticket.
#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/core.hpp"
#include "core/git.hpp"
#include "core/workflow.hpp"

namespace pelko {

// Sent word for word inside the ticket message of a page ticket. It ends with a period, which
// ticket_message relies on to add none. The `guide` delimiter lets the text hold quotes and
// parentheses freely.
const std::string_view workflow::kUiGuide = R"guide(The Pelko app interface of this workspace is ONE self-contained file: .pelko/ui/index.html (inline CSS and JS, images as data: URIs).
It has NO network access (no CDN, no fetch): everything must be inline. It is shown on the user's phone (portrait, ~400px wide, touch) and on the desktop. Dark theme by default, large touch targets, respect safe areas.
Saving the file publishes it automatically (a new version); a broken page falls back to the native screen, and older versions can be restored.

The page talks to Pelko through `window.pelko` (always available, all calls return Promises):
- pelko.state() → { workspace: {name}, language, chef: {name}, team: [{id, name, role, model, state: "stopped|idle|working|error", detail, portrait /* SVG string */}], tasks: [{id, title, assignee, status: "inProgress|review|done|failed|cancelled", report}], decisions: [string], reports: [{date, title, content}], usage: {agentId: {inputTokens, outputTokens, cacheReadTokens, turns}}, quotas: [{kind, utilization 0..1, resetsAt}] }
- pelko.send(text) → sends a message to the project manager (as if the user typed it)
- pelko.point() → the "Le point" board, instant and free (no call to the project manager): { updatedAt, summary?: {text, at}, counts: {todo, inProgress, review, blocked, done}, inProgress, review, blocked, todo, done: [{id, title, status, assignee, assigneeName, estimateMinutes, dueAt, updatedAt}], remainingMinutes, eta, recent, decisions, reports }
- pelko.stop() → stops the team's current work
- pelko.speak(text) → reads a text aloud on the device
- pelko.listen() → starts voice dictation; what the user says is sent to the project manager
- pelko.on("state", cb) → called whenever team, tasks or memory change (cb gets the new state, whose `point` is the board)
- pelko.on("message", cb) → each new chat message: {author, text, fromUser}
- pelko.on("delta", cb) → the project manager's reply being written: {author, text /* full text so far */}
Write user-facing text in the user's language.)guide";

namespace {

using async::awaitable;
using Handle = std::shared_ptr<AgentHandle>;

// The result is a copy of that moment: later changes to the team or the tickets show only in a
// newly opened one.
Workspace open_workspace(const Core& core, const std::string& id) {
  std::optional<Workspace> ws = core.workspace(id);
  if (!ws) fail("workspace inconnu");
  return std::move(*ws);
}

// Where the expert works, as its ticket message says.
std::string where_text(const Workspace& ws, bool ui) {
  // Comes before the git question, since a page ticket is worded the same with or without a
  // repository.
  if (ui) return fmt::format("the project folder; you may only write .pelko/ui/index.html.\n\n{}",
                             workflow::kUiGuide);
  std::string inside;
  try {
    // Outside a repository git fails and `inside` stays empty, which leads to the second wording.
    // Asking git, rather than looking for a .git folder, also covers a project that is a subfolder
    // of a repository.
    inside = git::git(ws.path, {"rev-parse", "--is-inside-work-tree"});
  } catch (const std::exception&) {
  }
  if (inside == "true")
    return fmt::format(
        "the project folder {}, shared with the team: other experts may be working on other "
        "files right now. Do not commit: Pelko commits the files you touched when the ticket is "
        "integrated.",
        ws.path.string());
  return fmt::format(
      "the project folder {} (not a git repository: work carefully, others may work there too)",
      ws.path.string());
}

// What the expert is sent. A "where" text that already ends its sentence gets no second
// period.
std::string ticket_message(const Task& task, const std::string& where) {
  // The page guide and the git wording end with a period; the wording without git ends with ")"
  // and gets one here.
  std::string_view stop = where.ends_with('.') ? "" : ".";
  return fmt::format("Ticket {}: {}\n\n{}\n\nYou work in {}{} When done, call submit_report.",
                     task.id, task.title, task.brief, where, stop);
}

// The folder ready for the ticket: the page's folder, or the runtime files kept out of git.
void prepare_folder(const Workspace& ws, bool ui) {
  // Page tickets need only the folder of index.html, so they leave git's exclusions alone.
  if (ui) {
    files::create_dirs(ws.dot_dir() / "ui");
    return;
  }
  if (!git::is_repo(ws.path)) return;
  try {
    git::exclude_runtime_files(ws.path);
  } catch (const std::exception&) {
    // Only tidiness: the commit names the ticket's files anyway.
  }
}

// The member who works on the ticket: the one named, or a colleague when that one is busy.
Agent worker(const Core& core, const Workspace& ws, const Task& task,
             const std::optional<std::string>& override_name, const std::string& given_id) {
  // An explicit name wins over the ticket's assignee. With neither, the name is empty, no member
  // matches, and the lookup below fails.
  std::string name = override_name.value_or(task.assignee);
  std::optional<Agent> found;
  try {
    found = team::find_agent(ws, name);
  } catch (const std::exception&) {
    // Replaces find_agent's own message with one that names the ticket as the caller wrote it.
    fail("{} has nobody assigned: give an assignee", given_id);
  }
  // Tests the id found, so the project manager is refused whether named by id or by name.
  if (found->id == "chef") fail("you cannot delegate to yourself; do it or hire an expert");
  // May hire someone, so the caller's copy of the workspace can be out of date after this call.
  if (team::is_busy(ws, found->id)) return core.free_colleague(ws, *found);
  return *found;
}

// Checks come first and changes after: the ticket and its worker are settled before the ticket is
// marked as started. The session is then opened for a ticket that is already in progress, and the
// message goes out last. A failure after the mark does not put the ticket back in the backlog.
awaitable<Task> start_ticket(Core core, std::string workspace_id, std::string given_id,
                             std::optional<std::string> override_name, bool ui) {
  Workspace ws = open_workspace(core, workspace_id);
  Task task = team::open_task(ws, given_id);
  // Keeps a ticket from being started twice: once marked in progress, it no longer passes.
  if (task.status != TaskStatus::Todo) fail("{} is not in the backlog", given_id);
  Agent member = worker(core, ws, task, override_name, given_id);
  // The team may have grown by a colleague.
  ws = open_workspace(core, workspace_id);
  // Stores the worker's id too, so a colleague who steps in for a busy expert becomes the
  // assignee.
  Task started = ws.memory().update_task(task.id, task_change::Start{member.id});
  // Must precede the message, because the page's folder has to exist before the designer saves
  // into it.
  prepare_folder(ws, ui);
  core.tasks_changed(ws.id, started.id);

  auto opening = workflow::ticket_session(core, ws, member.id, started.id,
                                          ui ? workflow::TicketMode::Page : workflow::TicketMode::Work);
  Handle session = co_await std::move(opening);
  // Built from `started`, not `task`, so the expert reads the ticket as it was stored.
  std::string message = ticket_message(started, where_text(ws, ui));
  auto sending = send_to(core, ws, member.id, session, std::move(message), false);
  co_await std::move(sending);
  co_return started;
}

// A new backlog ticket for the member found by `assignee` ("" for nobody), with its estimate.
Task create_ticket(const Workspace& ws, const std::optional<std::string>& assignee,
                   const std::string& title, const std::string& brief,
                   std::optional<std::uint32_t> estimate) {
  // Resolved before anything is created: an unknown assignee fails without leaving a ticket
  // behind.
  std::string assignee_id = assignee ? team::find_agent(ws, *assignee).id : std::string();
  Memory memory = ws.memory();
  Task created = memory.create_task(title, brief, assignee_id);
  // The estimate is a second change to the new ticket. The updated ticket is returned, so the
  // caller sees the estimate as well.
  return memory.update_task(created.id, task_change::Estimate{estimate});
}

awaitable<Task> delegate_ticket(Core core, std::string workspace_id, std::string assignee,
                                std::string title, std::string brief,
                                std::optional<std::uint32_t> estimate, bool ui) {
  Workspace ws = open_workspace(core, workspace_id);
  // Announced first by its start; a start that fails leaves it in the backlog unannounced.
  Task created = create_ticket(ws, assignee, title, brief, estimate);
  // No other name is passed: the ticket already carries the assignee's id, and worker() finds the
  // member by it.
  auto starting = start_ticket(core, std::move(workspace_id), created.id, std::nullopt, ui);
  co_return co_await std::move(starting);
}

// The ticket the given id names, when it waits for the project manager's decision.
Task in_review(const Workspace& ws, const std::string& given_id) {
  Task task = team::open_task(ws, given_id);
  // Integrating and reworking both pass through here, so neither can act on a ticket that is still
  // being worked on or already done.
  if (task.status != TaskStatus::Review) fail("{} is not in review", given_id);
  return task;
}

awaitable<std::string> rework_ticket(Core core, std::string workspace_id, std::string given_id,
                                     std::string feedback) {
  Workspace ws = open_workspace(core, workspace_id);
  Task task = in_review(ws, given_id);
  // Read before `ws` is moved into send_back, after which its id can no longer be relied on.
  std::string expert = core.agent_name(ws.id, task.assignee);
  auto sending = core.send_back(std::move(ws), task.id, std::move(feedback));
  co_await std::move(sending);
  co_return fmt::format("{} sent back to {}.", given_id, expert);
}

// Takes a ticket in any status, unlike integrate and rework. The sessions working on it are
// stopped first, then the ticket is marked cancelled. Files are left as they are.
awaitable<std::string> cancel_ticket(Core core, std::string workspace_id, std::string given_id) {
  Workspace ws = open_workspace(core, workspace_id);
  Task task = team::open_task(ws, given_id);
  // Both may have a session on the ticket: the assignee for the work, the reviewer for the review.
  std::vector<std::string> members{task.assignee};
  if (task.reviewer) members.push_back(*task.reviewer);
  for (const std::string& member : members) {
    auto finding = running_handle(core, ws.id, member);
    Handle session = co_await std::move(finding);
    // A session busy with another ticket is left alone.
    if (!session || session->task() != task.id) continue;
    auto stopping = stop_session(core, ws.id, member);
    co_await std::move(stopping);
    // Set here so that the team shows the member as stopped.
    core.set_status(ws.id, member, AgentState::Stopped);
  }
  // Follows the stops: if one fails, the ticket keeps its status and can be cancelled again.
  ws.memory().update_task(task.id, task_change::SetStatus{TaskStatus::Cancelled});
  core.tasks_changed(ws.id, task.id);
  // Limited to the ticket's own files, because the folder is shared and may hold other experts'
  // changes.
  std::string changes = git::changes(ws.path, task.files);
  if (changes.empty()) co_return fmt::format("{} cancelled.", given_id);
  co_return fmt::format(
      "{} cancelled. Its uncommitted changes stay in the folder:\n{}\nRevert them with `git "
      "checkout -- <files>` (and delete new files) if they must not stay.",
      given_id, changes);
}

}  // namespace

// Announces the ticket at once, since no start follows to do it, and returns it with its estimate
// set.
Task Core::plan(const std::string& workspace_id, const std::string& title,
                const std::string& brief, const std::optional<std::string>& assignee,
                std::optional<std::uint32_t> estimate) const {
  Workspace ws = open_workspace(*this, workspace_id);
  Task task = create_ticket(ws, assignee, title, brief, estimate);
  tasks_changed(ws.id, task.id);
  return task;
}

// Creates the ticket and starts it in one go; when the start is refused, the ticket is still in
// the backlog for a later start.
awaitable<Task> Core::delegate(std::string workspace_id, std::string assignee, std::string title,
                               std::string brief, std::optional<std::uint32_t> estimate,
                               bool ui) const {
  return delegate_ticket(*this, std::move(workspace_id), std::move(assignee), std::move(title),
                         std::move(brief), estimate, ui);
}

// Without an assignee, the ticket's own one is used.
awaitable<Task> Core::start(std::string workspace_id, std::string task_id,
                            std::optional<std::string> assignee, bool ui) const {
  return start_ticket(*this, std::move(workspace_id), std::move(task_id), std::move(assignee), ui);
}

std::string Core::integrate(const std::string& workspace_id, const std::string& task_id) const {
  Workspace ws = open_workspace(*this, workspace_id);
  // Checked before the commit, so a ticket in another status commits nothing.
  Task task = in_review(ws, task_id);
  // A failed commit leaves the ticket in review.
  std::string outcome = commit_ticket(ws, task);
  // The ticket is done only once commit_ticket has returned; its outcome then becomes part of the
  // answer.
  ws.memory().update_task(task.id, task_change::SetStatus{TaskStatus::Done});
  tasks_changed(ws.id, task.id);
  return fmt::format("{} integrated: {}.", task_id, outcome);
}

// Refuses a ticket that is not in review before any feedback is sent.
awaitable<std::string> Core::rework(std::string workspace_id, std::string task_id,
                                    std::string feedback) const {
  return rework_ticket(*this, std::move(workspace_id), std::move(task_id), std::move(feedback));
}

// Hands a copy of the core to the coroutine, which therefore does not depend on this object while
// it waits for sessions to stop.
awaitable<std::string> Core::cancel(std::string workspace_id, std::string task_id) const {
  return cancel_ticket(*this, std::move(workspace_id), std::move(task_id));
}

}  // namespace pelko
