// The catalog of the agents' tools: names, descriptions and argument schemas, the only
// instructions an agent gets about its tools, and which of them each caller sees.
#include <functional>

#include "core/mcp.hpp"

namespace pelko::mcp {
namespace {

// Builds the JSON descriptions of the agents' tools and picks the ones each caller is shown. Small
// helpers make the argument schemas, one function per tool fills in its texts, and tool() wraps
// them in the common shape. tools_for then returns a fixed list to the project manager, or filters
// a short list through expert_may_call for an expert. The descriptions are built afresh on each
// call and share no state. Nothing here checks the arguments an agent sends: limits written in a
// description are only text for the agent to read.
constexpr std::string_view kEstimate =
    "Your estimate of the work, in minutes (an AI expert: typically 5 to 60)";
// Shared by delegate and plan, so a ticket is briefed the same way whether it starts at once or
// waits in the backlog.
constexpr std::string_view kBrief = "In English: goal, context, constraints, acceptance criteria";

Json text(std::string_view description) {
  return {{"description", description}, {"type", "string"}};
}
// Asks for a JSON number, 30 and not "30". No minimum or maximum is set, so a range such as the
// one in kEstimate is advice only.
Json whole_number(std::string_view description) {
  return {{"description", description}, {"type", "integer"}};
}
// The enum lists the accepted values exactly as the agent must write them, lower case included.
Json choice(std::vector<std::string> values, std::string_view description) {
  return {{"description", description}, {"enum", std::move(values)}, {"type", "string"}};
}

// The input is an object without listed properties, because it carries the arguments of whichever
// tool needs permission. The endpoint handles this name itself by asking the user, before the
// general tool dispatch.
Json approve() {
  return tool("approve", "Internal: permission prompts are routed here. Do not call it yourself.",
              {{"tool_name", text("Tool")}, {"input", {{"type", "object"}}}},
              {"tool_name", "input"});
}

// A tool without arguments passes Json::object(), since an empty brace list would make a null
// where the schema needs an object.
Json usage() {
  return tool("usage",
              "Token usage of every agent of the project, and the subscription quotas of the "
              "account.",
              Json::object(), {});
}

// Shares the name "team" with the expert's version, so a caller must be given only one of them.
// This one mentions the ready-made people, whom the hire tool brings in when no name is given.
Json team_for_chef() {
  return tool("team",
              "List the team: members, roles, skills, models and what they are doing. Also lists "
              "the skill catalog with ready-made people.",
              Json::object(), {});
}

Json team_for_expert() {
  return tool("team",
              "List the team: members, roles, skills, models and states, plus the job catalog.",
              Json::object(), {});
}

Json tasks() { return tool("tasks", "List the tickets and their status.", Json::object(), {}); }

// Only the skill is required; the agent may leave out the name and the model.
Json hire() {
  return tool("hire",
              "Add an expert to the team from the skill catalog. Without a name, the ready-made "
              "person of the skill joins.",
              {{"skill", text("Skill id from the catalog, e.g. go-dev, reviewer")},
               {"name", text("Optional first name for the expert")},
               {"model", choice({"opus", "sonnet", "haiku"}, "Optional model override")}},
              {"skill"});
}

// The assignee is required here, unlike in plan, because the work begins at once and needs someone
// to do it.
Json delegate() {
  return tool("delegate",
              "Give a ticket to an expert. The expert works in the project folder (several "
              "experts can work at once on different files); you get a [Pelko] message when it "
              "is done.",
              {{"assignee", text("Name or id of the expert")},
               {"title", text("Short title of the ticket")},
               {"brief", text(kBrief)},
               {"estimate", whole_number(kEstimate)}},
              {"assignee", "title", "brief", "estimate"});
}

Json plan() {
  return tool("plan", "Add a ticket to the backlog without starting it (like a Jira ticket in To Do).",
              {{"title", text("Short title")},
               {"brief", text(kBrief)},
               {"assignee", text("Optional: name or id of the expert who will do it")},
               {"estimate", whole_number(kEstimate)}},
              {"title", "brief", "estimate"});
}

// The assignee is optional since plan may already have named one; giving it here hands the ticket
// to someone else.
Json start() {
  return tool("start", "Start a ticket of the backlog: the assignee begins working on it.",
              {{"task", text("Ticket id, e.g. T-4")},
               {"assignee", text("Optional: give it to someone else")}},
              {"task"});
}

// Takes no assignee, as the description leaves the work to the team's UI designer. The estimate is
// optional here, while delegate and plan require it.
Json app_ui() {
  return tool("app_ui",
              "Change the Pelko app interface of this workspace (the page the user sees on the "
              "phone and the desktop). The team's UI designer does it; the page is published "
              "automatically.",
              {{"request", text("What the user wants, in English: content, layout, actions")},
               {"estimate", whole_number(kEstimate)}},
              {"request"});
}

Json integrate() {
  return tool("integrate",
              "Commit the files a ticket in review touched (one commit) and close the ticket.",
              {{"task", text("Ticket id, e.g. T-3")}}, {"task"});
}

// Feedback is required, so the schema has no form for sending a ticket back without saying what
// must change.
Json rework() {
  return tool("rework", "Send a ticket in review back to its expert with feedback.",
              {{"task", text("Ticket id")}, {"feedback", text("What must change, in English")}},
              {"task", "feedback"});
}

Json cancel() {
  return tool("cancel",
              "Cancel a ticket. Its uncommitted changes stay in the folder: revert them yourself "
              "(git checkout -- <files>) if needed.",
              {{"task", text("Ticket id")}}, {"task"});
}

// Asks for the user's language because the user reads the result, whereas briefs and feedback,
// written for experts, are asked for in English. The reason is optional.
Json record_decision() {
  return tool("record_decision",
              "Record a durable project decision in the project memory. The user reads it: write "
              "it in the user's language.",
              {{"decision", text("The decision, one sentence, in the user's language")},
               {"why", text("Why, one sentence, in the user's language")}},
              {"decision"});
}

Json write_report() {
  return tool("write_report",
              "File a report (compte rendu) in the project memory. The user reads it: write it "
              "in the user's language, short paragraphs, no code.",
              {{"title", text("Short title, in the user's language")},
               {"content",
                text("The report, in the user's language: what was done, what remains, "
                     "problems")}},
              {"title", "content"});
}

// The text replaces the previous one as a whole, so an agent that sends only its new rule would
// drop the rest of the method.
Json update_skill() {
  return tool("update_skill",
              "Publish a new version of a skill's instructions, shared by every project of this "
              "PC (the previous versions are kept for rollback). Use it when a ticket proves the "
              "method must change for good, never for one project's details.",
              {{"skill", text("Skill id, e.g. rust-dev, or a new lowercase-dashed id")},
               {"instructions",
                text("The whole method, in English: role, tools and commands to use, checks to "
                     "run, rules learnt. Replaces the previous text.")}},
              {"skill", "instructions"});
}

// The schema sets no maximum length; the 1000 characters are stated in the description alone.
Json set_point() {
  return tool("set_point",
              "Update the summary at the top of \"Le point\", the status screen the user opens "
              "without asking you. The board itself (tickets, estimates, decisions, reports) is "
              "kept up to date automatically. Longer than 1000 characters, the summary is cut.",
              {{"summary",
                text("2 to 4 short sentences in the user's language: where the project stands, "
                     "what blocks, what is next")}},
              {"summary"});
}

// Offered to experts only: the project manager's list in tools_for leaves it out. The status is
// required, so a report says outright whether the work was finished.
Json submit_report() {
  return tool("submit_report",
              "Submit your report for the ticket you are working on. Call it once, at the end of "
              "the work.",
              {{"report",
                text("Concise English report: what you did, files changed, how you tested, open "
                     "points.")},
               {"status", choice({"done", "blocked"}, "done, or blocked if you could not finish")}},
              {"report", "status"});
}

// Exact match, so "HR" does not count as "hr"; an empty list matches nothing.
bool has(const std::vector<std::string>& skills, std::string_view skill) {
  for (const auto& s : skills)
    if (s == skill) return true;
  return false;
}

}  // namespace

// Each name in required must also be a key of properties; nothing compares the two, so a renamed
// argument must change in both. An empty list becomes an empty JSON array.
Json tool(std::string_view name, std::string_view description, Json properties,
          const std::vector<std::string>& required) {
  return {{"description", description},
          {"inputSchema",
           {{"properties", std::move(properties)}, {"required", required}, {"type", "object"}}},
          {"name", name}};
}

// Refuses any name it does not know, so a new expert tool needs a rule here as well as a place in
// tools_for. "finance" opens usage alone; "hr" opens usage, team and tasks.
bool expert_may_call(const std::vector<std::string>& skills, std::string_view name) {
  if (name == "submit_report") return true;
  if (name == "usage") return has(skills, "finance") || has(skills, "hr");
  if (name == "team" || name == "tasks") return has(skills, "hr");
  return false;
}

// With the skills {"finance"} an expert gets submit_report, usage and approve; with {"go-dev"},
// submit_report and approve. The skills play no part for the project manager.
std::vector<Json> tools_for(const Caller& caller, const std::vector<std::string>& skills) {
  if (caller.agent_id == "chef")
    return {approve(), usage(),  team_for_chef(), hire(),      delegate(),        tasks(),
            plan(),    start(),  app_ui(),        integrate(), rework(),          cancel(),
            record_decision(),   write_report(),  update_skill(), set_point()};
  std::vector<Json> tools;
  // Taken by value because the elements of a braced list are const; the copy can then be moved
  // into the result.
  for (Json candidate : {submit_report(), usage(), team_for_expert(), tasks()})
    if (expert_may_call(skills, candidate["name"].get<std::string>()))
      tools.push_back(std::move(candidate));
  // Added outside the loop because expert_may_call answers false for "approve", and the filter
  // would drop the tool that permission prompts go through.
  tools.push_back(approve());
  return tools;
}

}  // namespace pelko::mcp
