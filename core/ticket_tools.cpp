// The project manager's ticket tools as the agents call them: each reads its arguments, runs
// the core's ticket operation and words the result for the agent.
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/tools.hpp"
#include "core/workflow.hpp"

namespace pelko::tools {

// Without an assignee the ticket belongs to nobody, and starting it later needs one. Nothing is
// awaited here, so the call can be taken by reference.
std::string plan(const Call& call) {
  std::string title = required_text(call.args, "title");
  std::string brief = required_text(call.args, "brief");
  std::optional<std::string> assignee = optional_text(call.args, "assignee");
  Task planned = call.core.plan(call.workspace.id, title, brief, assignee, team::estimate(call.args));
  return fmt::format("{} added to the backlog.", planned.id);
}

// Takes the call by value: the coroutine's frame must keep it alive across the wait.
async::awaitable<std::string> delegate(Call call) {
  std::string assignee = required_text(call.args, "assignee");
  std::string title = required_text(call.args, "title");
  std::string brief = required_text(call.args, "brief");
  auto delegating = call.core.delegate(call.workspace.id, std::move(assignee), std::move(title),
                                       std::move(brief), team::estimate(call.args), false);
  // Resumes once the ticket has been sent to the expert, not when the work is done.
  Task started = co_await std::move(delegating);
  co_return fmt::format("{} created and assigned. You will get a [Pelko] message when it is done.",
                        started.id);
}

async::awaitable<std::string> app_ui(Call call) {
  std::optional<Agent> designer = workflow::designer_of(call.workspace);
  // Comes before the request is read, so a team without a designer gets this answer even when the
  // request is missing too.
  if (!designer) fail("nobody has the designer skill: hire one first");
  std::string request = required_text(call.args, "request");
  // The title must be made before the request is moved into the call below.
  std::string title = workflow::interface_title(request);
  // The final `true` makes it a page ticket: the designer may write only the page, and the message
  // carries the page guide.
  auto delegating = call.core.delegate(call.workspace.id, designer->id, std::move(title),
                                       std::move(request), team::estimate(call.args), true);
  Task started = co_await std::move(delegating);
  co_return fmt::format(
      "{} given to the designer. The page is published as soon as it is saved; you will get a "
      "[Pelko] message when it is done.",
      started.id);
}

// For tickets already in the backlog; a given assignee replaces the one on the ticket.
async::awaitable<std::string> start(Call call) {
  std::string task = required_text(call.args, "task");
  std::optional<std::string> assignee = optional_text(call.args, "assignee");
  auto starting = call.core.start(call.workspace.id, std::move(task), std::move(assignee), false);
  Task started = co_await std::move(starting);
  // Names the member who got the ticket, who may be a colleague of the one asked for when that one
  // was busy.
  co_return fmt::format("{} started by {}.", started.id,
                        call.core.agent_name(call.workspace.id, started.assignee));
}

// Passes on the core's own wording, which includes the outcome of the commit.
std::string integrate(const Call& call) {
  return call.core.integrate(call.workspace.id, required_text(call.args, "task"));
}

// Both texts are required: the expert has to be told what to change.
async::awaitable<std::string> rework(Call call) {
  std::string task = required_text(call.args, "task");
  std::string feedback = required_text(call.args, "feedback");
  auto reworking = call.core.rework(call.workspace.id, std::move(task), std::move(feedback));
  co_return co_await std::move(reworking);
}

// The answer also lists changes left in the folder, so it is passed on whole.
async::awaitable<std::string> cancel(Call call) {
  auto cancelling = call.core.cancel(call.workspace.id, required_text(call.args, "task"));
  co_return co_await std::move(cancelling);
}

}  // namespace pelko::tools
