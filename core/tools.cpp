/*
 * Carries an agent's tool call from a name and JSON arguments to the text it reads back.
 * Core::call_tool passes the call to dispatch, which takes a copy of the caller's workspace,
 * checks the caller's rights, finds the name in one table and runs or awaits the entry. The tools
 * read that copy and make their changes through the core or the workspace's memory. A refusal or a
 * bad argument leaves as an exception, not as a result text.
 */
#include "core/tools.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/skills.hpp"

namespace pelko {
namespace {

constexpr std::string_view kLog = "pelko_core::tools";

// A tool runs at once, or waits (for agent sessions).
struct Tool {
  // Each table entry sets exactly one of the two. The dispatch tests `run` first and then calls
  // `wait` untested, so an entry with neither would call a null pointer.
  std::string (*run)(const tools::Call&) = nullptr;
  async::awaitable<std::string> (*wait)(tools::Call) = nullptr;
};

// Every tool that Core::call_tool runs, by its exact name. ("approve" is the endpoint's.)
const std::map<std::string, Tool, std::less<>>& tool_table() {
  // A single value in the braces fills `run`; a leading nullptr leaves it unset and fills `wait`,
  // the place for a coroutine tool.
  static const std::map<std::string, Tool, std::less<>> table = {
      {"team", {tools::team}},
      {"tasks", {tools::tasks}},
      {"usage", {tools::usage}},
      {"hire", {tools::hire}},
      {"record_decision", {tools::record_decision}},
      {"write_report", {tools::write_report}},
      {"update_skill", {nullptr, tools::update_skill}},
      {"set_point", {tools::set_point}},
      {"submit_report", {tools::submit_report}},
      {"plan", {tools::plan}},
      {"delegate", {nullptr, tools::delegate}},
      {"app_ui", {nullptr, tools::app_ui}},
      {"start", {nullptr, tools::start}},
      {"integrate", {tools::integrate}},
      {"rework", {nullptr, tools::rework}},
      {"cancel", {nullptr, tools::cancel}},
  };
  return table;
}

// An id that is not in the team gives an empty list, the same as a member without skills.
std::vector<std::string> skills_in(const Workspace& workspace, const std::string& agent_id) {
  for (const Agent& member : workspace.team)
    if (member.id == agent_id) return member.skills;
  return {};
}

// The parameters are taken by value because the coroutine's frame must own them: an awaitable
// starts only when awaited, and the caller's variables may be gone by then.
async::awaitable<std::string> dispatch(Core core, Caller caller, std::string name, Json args) {
  auto workspace = core.workspace(caller.workspace_id);
  if (!workspace) fail("workspace gone");
  // The project manager's calls are not checked against its list.
  if (caller.agent_id != "chef" &&
      !mcp::expert_may_call(skills_in(*workspace, caller.agent_id), name))
    fail("unknown tool {}", name);
  auto found = tool_table().find(name);
  // The same words as the refusal above, so an agent cannot tell a tool it may not use from one
  // that does not exist.
  if (found == tool_table().end()) fail("unknown tool {}", name);
  // Caller and workspace are moved away here, which is why the rights check comes earlier; nothing
  // below may read them.
  tools::Call call{core, std::move(caller), std::move(*workspace), std::move(args)};
  if (found->second.run) co_return found->second.run(call);
  auto running = found->second.wait(std::move(call));
  co_return co_await std::move(running);
}

// The pointer leads into `args` and is good only as long as that lives. Arguments that are not an
// object count as empty; an explicit null is found and left to the caller's type check.
const Json* argument(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(name));
  return it == args.end() ? nullptr : &*it;
}

Json generic(const auto& record) { return json::to_generic(record.to_json()); }

}  // namespace

std::vector<std::string> Core::skills_of(const Caller& caller) const {
  auto found = workspace(caller.workspace_id);
  return found ? skills_in(*found, caller.agent_id) : std::vector<std::string>{};
}

async::awaitable<std::string> Core::call_tool(Caller caller, std::string name, Json args) const {
  // Not a coroutine itself: the task holds its own copy of the core, never `this`.
  return dispatch(*this, std::move(caller), std::move(name), std::move(args));
}

namespace tools {

// "  api " gives "api", while "   ", 5 and null give none: other types are not converted to text.
std::optional<std::string> optional_text(const Json& args, std::string_view name) {
  const Json* value = argument(args, name);
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = trim(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::string required_text(const Json& args, std::string_view name) {
  auto text = optional_text(args, name);
  if (!text) fail("missing argument `{}`", name);
  return std::move(*text);
}

std::string team(const Call& call) {
  return call.core.team_summary(call.workspace);
}

std::string tasks(const Call& call) {
  Json list = Json::array();
  for (const Task& task : call.workspace.tasks)
    list.push_back({{"assignee", task.assignee},
                    {"files", task.files},
                    {"id", task.id},
                    {"reworks", task.reworks},
                    {"status", to_string(task.status)},
                    {"title", task.title}});
  return json::pretty(list);
}

std::string usage(const Call& call) {
  const Workspace& ws = call.workspace;
  std::optional<std::vector<RateLimit>> limits;
  std::optional<std::string> subscription;
  {
    // The state is held only within this block. What is needed is copied out, and the JSON is
    // built afterwards.
    auto state = call.core.state();
    if (auto it = state->limits.find(ws.account_id); it != state->limits.end()) limits = it->second;
    if (auto it = state->identities.find(ws.account_id); it != state->identities.end())
      subscription = it->second.subscription_type;
  }
  Json agents = Json::array();
  for (const Agent& member : ws.team) {
    // A null usage tells a member with nothing recorded from one whose counts are zero.
    auto used = ws.usage.find(member.id);
    agents.push_back({{"model", member.model},
                      {"name", member.name},
                      {"role", member.role},
                      {"usage", used == ws.usage.end() ? Json(nullptr) : generic(used->second)}});
  }
  // Stays null when no limits are known for the account; a known but empty list gives an empty
  // array.
  Json quotas = nullptr;
  if (limits) {
    quotas = Json::array();
    for (const RateLimit& limit : *limits) quotas.push_back(generic(limit));
  }
  Json out = {{"agents", std::move(agents)},
              {"note", "usage counts cumulated tokens; cache reads are much cheaper than fresh input"},
              {"quotas", std::move(quotas)},
              {"subscription", subscription ? Json(*subscription) : Json(nullptr)}};
  return json::pretty(out);
}

std::string hire(const Call& call) {
  std::string skill = required_text(call.args, "skill");
  auto name = optional_text(call.args, "name");
  auto model = optional_text(call.args, "model");
  Agent joined = call.core.hire(call.workspace.id, skill, name, model);
  return fmt::format("{} ({}) joined the team as {}, model {}.", joined.name, joined.id,
                        joined.role, joined.model);
}

std::string record_decision(const Call& call) {
  Memory memory = call.workspace.memory();
  std::string decision = required_text(call.args, "decision");
  std::string why = optional_text(call.args, "why").value_or("");
  memory.record_decision(decision, why);
  // Comes after the write, so a decision that could not be recorded does not reach save_point.
  call.core.save_point(call.workspace.id);
  return "Decision recorded.";
}

std::string write_report(const Call& call) {
  Memory memory = call.workspace.memory();
  std::string title = required_text(call.args, "title");
  std::string content = required_text(call.args, "content");
  std::string path = memory.write_report(title, content);
  call.core.save_point(call.workspace.id);
  return "Report filed: " + path;
}

// Idle sessions of the members holding the skill are stopped, so that their next session
// reads the new method; a session on a ticket finishes with the method it started with.
async::awaitable<void> restart_idle_holders(Core core, Workspace workspace, std::string skill) {
  // The team is that of the call's workspace copy, so a member who joined since is not visited.
  // Sessions are stopped one by one, and a failure ends the loop with the later members untouched.
  for (const Agent& member : workspace.team) {
    if (std::find(member.skills.begin(), member.skills.end(), skill) == member.skills.end())
      continue;
    auto finding = running_handle(core, workspace.id, member.id);
    auto handle = co_await std::move(finding);
    if (!handle || handle->task()) continue;
    auto stopping = stop_session(core, workspace.id, member.id);
    co_await std::move(stopping);
  }
}

async::awaitable<std::string> update_skill(Call call) {
  std::string skill = required_text(call.args, "skill");
  SkillStore store(call.core.skills());
  std::string instructions = required_text(call.args, "instructions");
  // An error up to and including this line fails the call. A later one is only logged, and the
  // agent still gets the version number.
  std::uint32_t version = store.publish(skill, instructions);
  // Published is published: what follows only spreads the news.
  try {
    // The sync comes first: when it fails, no session is stopped.
    co_await call.core.sync_skills_soon();
    auto restarting = restart_idle_holders(call.core, call.workspace, skill);
    co_await std::move(restarting);
  } catch (const std::exception& e) {
    log::warn(kLog, "skill {} published, but: {}", skill, display(e));
  }
  co_return fmt::format("Skill {} published as version {}, shared by every project of this PC.",
                        skill, version);
}

std::string set_point(const Call& call) {
  std::string summary = required_text(call.args, "summary");
  if (!call.core.set_point_summary(call.workspace.id, summary)) fail("workspace gone");
  return "Summary updated: the user sees it in \"Le point\".";
}

std::string submit_report(const Call& call) {
  const Json* status = argument(call.args, "status");
  // Trimmed, then compared exactly: " blocked " with the report "no access" is stored as
  // "[BLOCKED] no access", while "Blocked" or no status adds nothing.
  bool blocked = status && status->is_string() && trim(status->get_ref<const std::string&>()) == "blocked";
  std::string text = (blocked ? "[BLOCKED] " : "") + required_text(call.args, "report");
  const std::string& me = call.caller.agent_id;
  Memory memory = call.workspace.memory();
  // A controller's review comes first: a member may review one ticket while assigned another.
  for (const Task& task : call.workspace.tasks)
    if (task.status == TaskStatus::InProgress && task.reviewer == me && !task.review) {
      // Only a ticket still without a review matches. A member who reviews ticket 4 and is
      // assigned ticket 7 answers for 4 first; once that review is stored, the next call can reach
      // 7.
      memory.update_task(task.id, task_change::Review{text});
      return "Review received. Stop here.";
    }
  // A ticket that already has a reviewer is passed over, so its assignee cannot report on it again
  // while the reviewer is set. The first match ends the call: one report goes to one ticket.
  for (const Task& task : call.workspace.tasks)
    if (task.status == TaskStatus::InProgress && task.assignee == me && !task.reviewer) {
      memory.update_task(task.id, task_change::Report{text});
      return "Report received. Stop here: your work will be reviewed, then committed.";
    }
  fail("you have no ticket in progress");
}

}  // namespace tools
}  // namespace pelko
