// The agents' tool calls: the dispatch's checks, the argument rules, and the tools that move
// no ticket, with what they write checked on disk.
#include "core/tools.hpp"

#include <gtest/gtest.h>

#include "core/agents.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/skills.hpp"
#include "support/agents_fixture.hpp"
#include "support/errors.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::read_text;

// The rig's project, its sessions stopped at the end.
struct Tools : test::AgentsRig {
  // The sessions are stopped here, before the base's members are destroyed, because they still use
  // the core and the workspace.
  ~Tools() { stop_sessions(); }

  // The result text, or "error: " and what the agent reads of the failure.
  std::string call(const std::string& agent, const std::string& name, Json args = Json::object(),
                   std::string workspace_id = "") {
    // An empty id stands for the rig's own project, so a test passes one only to reach a workspace
    // that does not exist, such as "nowhere".
    Caller caller{workspace_id.empty() ? ws.id : workspace_id, agent};
    try {
      // The call is driven to its end inside the try, so a failure thrown by the tool surfaces
      // here and becomes text. One EXPECT_EQ can then check a success or a refusal.
      return run(core.call_tool(caller, name, std::move(args)));
    } catch (const std::exception& e) {
      return "error: " + display(e);
    }
  }
  // Puts the member straight into the open workspace's team, past the checks that the hire tool
  // makes. The name and role derive from the id: "go" gives "N-go" and "R-go".
  void add_member(const std::string& id, std::vector<std::string> skills) {
    Agent member;
    member.id = id;
    member.name = "N-" + id;
    member.role = "R-" + id;
    member.model = "sonnet";
    member.skills = std::move(skills);
    auto state = core.state();
    state->workspace(ws.id)->team.push_back(member);
  }
  // The tickets as stored and as the open workspace caches them.
  void set_tasks(const std::vector<Task>& tasks) {
    // Both copies are set because the tools and the tests look at different ones: the `tasks` tool
    // lists the cached tickets, while the submit_report tests read back the stored ones. Setting
    // only one would let the two disagree from the start.
    ws.memory().save_tasks(tasks);
    auto state = core.state();
    state->workspace(ws.id)->tasks = tasks;
  }
  fs::path memory_file(const std::string& name) const { return ws.path / ".pelko/memory" / name; }
};

// The default is a ticket in progress without a controller, the kind for which submit_report takes
// its assignee's report.
Task ticket(std::string id, std::string assignee, TaskStatus status = TaskStatus::InProgress,
            std::optional<std::string> reviewer = std::nullopt,
            std::optional<std::string> review = std::nullopt) {
  Task t;
  t.id = std::move(id);
  // Built from t.id, since the parameter `id` has just been moved from.
  t.title = "Titre " + t.id;
  t.assignee = std::move(assignee);
  t.status = status;
  t.reviewer = std::move(reviewer);
  t.review = std::move(review);
  // A fixed time no real clock gives today, so a ticket that a tool has left alone can be
  // recognised by its stamps still being 1.
  t.created_at = t.updated_at = 1;
  return t;
}

// Every call in the table goes without arguments, so the answer shows which check stops it. A tool
// closed to the agent reads as unknown, exactly like one that does not exist, while an open one
// gets as far as its missing argument. Names match by exact case: "Plan" is not "plan".
TEST(ToolDispatch, WhoMayCallWhat) {
  Tools t;
  t.add_member("go", {"go-dev"});
  t.add_member("hr", {"hr"});
  t.add_member("cfo", {"finance"});
  struct Case {
    std::string agent, tool, want;
  } cases[] = {
      {"go", "plan", "error: unknown tool plan"},
      {"go", "record_decision", "error: unknown tool record_decision"},
      {"go", "tasks", "error: unknown tool tasks"},
      {"cfo", "team", "error: unknown tool team"},
      {"hr", "tasks", "[]"},
      {"hr", "hire", "error: unknown tool hire"},
      {"gone", "usage", "error: unknown tool usage"},  // a member who left: no skills
      {"gone", "submit_report", "error: missing argument `report`"},
      {"chef", "Plan", "error: unknown tool Plan"},
      {"hr", "Tasks", "error: unknown tool Tasks"},
      {"chef", "approve", "error: unknown tool approve"},
      {"chef", "", "error: unknown tool "},
      {"chef", "submit_report", "error: missing argument `report`"},
  };
  // The agent and tool are printed on a mismatch, since all the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(t.call(c.agent, c.tool), c.want) << c.agent << " " << c.tool;
  // The ticket tools read their arguments in their own order.
  struct Ticket {
    // `missing` is the first argument the tool looks for and does not find when it is given only a
    // title. A tool that reads the title first goes past it: `plan` stops at `brief`.
    const char* tool;
    const char* missing;
  } ticket_tools[] = {{"plan", "brief"},      {"delegate", "assignee"}, {"start", "task"},
                      {"app_ui", "request"},  {"integrate", "task"},    {"rework", "task"},
                      {"cancel", "task"}};
  // The chef makes these calls, so the refusals come from the arguments and not from the right to
  // use the tool.
  for (const auto& c : ticket_tools)
    EXPECT_EQ(t.call("chef", c.tool, {{"title", "x"}}),
              std::string("error: missing argument `") + c.missing + "`");
  // The workspace is looked up before the arguments are read: the second call lacks `report` too,
  // yet hears about the workspace.
  EXPECT_EQ(t.call("chef", "tasks", {}, "nowhere"), "error: workspace gone");
  EXPECT_EQ(t.call("go", "submit_report", {}, "nowhere"), "error: workspace gone");
  // With its argument present the call gets one step further, and fails because the rig's project
  // has no ticket for the chef.
  EXPECT_EQ(t.call("chef", "submit_report", {{"report", "r"}}), "error: you have no ticket in progress");
  // A refused call changes nothing.
  t.call("go", "record_decision", {{"decision", "Go"}});
  // The arguments of that call were complete, so only the check on the agent can have stopped it,
  // and it did so before the file was created.
  EXPECT_FALSE(fs::exists(t.memory_file("decisions.md")));
}

// A value counts only if it is a string with something left after trimming. The trimming covers
// Unicode spaces too: the ideographic space before "Écran" and the no-break space after it both
// go.
TEST(ToolArguments, TextsAreTrimmedAndBlankCountsAsMissing) {
  struct Case {
    Json args;
    // Holds nothing for an absent key, a blank string, a value of another type, and arguments that
    // are not an object at all.
    std::optional<std::string> text;
  } cases[] = {
      {{{"title", "  Login page \n"}}, "Login page"},
      {{{"title", "\u3000Écran\u00a0"}}, "Écran"},
      {{{"title", "   "}}, std::nullopt},
      {{{"title", ""}}, std::nullopt},
      {{{"title", 5}}, std::nullopt},
      {{{"title", nullptr}}, std::nullopt},
      {{{"title", {"a"}}}, std::nullopt},
      {{{"other", "x"}}, std::nullopt},
      {Json::array({"title"}), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  // Each case goes through both readers, which must agree: where the optional one gives nothing,
  // the required one throws.
  for (const auto& c : cases) {
    EXPECT_EQ(tools::optional_text(c.args, "title"), c.text) << c.args.dump();
    if (c.text) {
      EXPECT_EQ(tools::required_text(c.args, "title"), *c.text);
    } else {
      // The message is the same whatever the cause, so a number or a blank is reported just like
      // an absent key.
      EXPECT_EQ(test::error_of([&] { tools::required_text(c.args, "title"); }),
                "missing argument `title`")
          << c.args.dump();
    }
  }
  // Arguments are read in the tool's order, so the first missing one is named.
  Tools t;
  // Both arguments are absent here and only `title` is named; in the next call the title is there
  // and the blank content is named instead.
  EXPECT_EQ(t.call("chef", "write_report"), "error: missing argument `title`");
  EXPECT_EQ(t.call("chef", "write_report", {{"title", "T"}, {"content", " "}}),
            "error: missing argument `content`");
  EXPECT_EQ(t.call("chef", "hire", {{"name", "Léa"}}), "error: missing argument `skill`");
  EXPECT_EQ(t.call("chef", "update_skill", {{"instructions", "x"}}), "error: missing argument `skill`");
  // The number 5 is not turned into the text "5".
  EXPECT_EQ(t.call("chef", "set_point", {{"summary", 5}}), "error: missing argument `summary`");
  EXPECT_EQ(t.call("chef", "record_decision", {{"why", "x"}}), "error: missing argument `decision`");
}

// The answer is compared as raw text, so the key order, the two-space indentation and the `[]` of
// an empty list are part of what is checked. The reviewer, the review and the timestamps do not
// appear in it.
TEST(InfoTools, TasksListsTheCachedTickets) {
  Tools t;
  EXPECT_EQ(t.call("chef", "tasks"), "[]");
  Task first = ticket("T-1", "ada");
  // Two files and two reworks on the first ticket, none on the second, show the filled and the
  // empty form of each field.
  first.files = {"src/a.rs", "README.md"};
  first.reworks = 2;
  Task second = ticket("T-2", "", TaskStatus::Todo);
  t.set_tasks({first, second});
  EXPECT_EQ(t.call("chef", "tasks"), R"([
  {
    "assignee": "ada",
    "files": [
      "src/a.rs",
      "README.md"
    ],
    "id": "T-1",
    "reworks": 2,
    "status": "inProgress",
    "title": "Titre T-1"
  },
  {
    "assignee": "",
    "files": [],
    "id": "T-2",
    "reworks": 0,
    "status": "todo",
    "title": "Titre T-2"
  }
])");
}

// Checks the answer twice: before anything is recorded, when the unknown parts are null and not
// left out, then with usage, limits and identities in place.
TEST(InfoTools, UsageOfTheMembersAndTheAccountsQuotas) {
  Tools t;
  t.add_member("cfo", {"finance"});
  // Builds the expected list from the team as it stands, in its order, so the rig's own members
  // need not be named here. Only the chef is given usage; the others must show null.
  auto members = [&](const Json& chef_usage) {
    Json agents = Json::array();
    for (const Agent& m : t.current().team)
      agents.push_back({{"model", m.model},
                        {"name", m.name},
                        {"role", m.role},
                        {"usage", m.id == "chef" ? chef_usage : Json(nullptr)}});
    return agents;
  };
  const std::string note = "usage counts cumulated tokens; cache reads are much cheaper than fresh input";
  // The answer is parsed before comparing, so the layout plays no part here; it is checked
  // separately below.
  EXPECT_EQ(Json::parse(t.call("chef", "usage")),
            (Json{{"agents", members(nullptr)}, {"note", note}, {"quotas", nullptr},
                  {"subscription", nullptr}}));
  {
    // The block ends the life of this handle on the state before the next tool call needs the
    // state itself.
    auto state = t.core.state();
    state->workspace(t.ws.id)->usage["chef"] = Usage{10, 20, 30, 40, 2};
    // The second limit has neither a utilization nor a reset time; both must come out as null and
    // keep their keys.
    state->limits[t.ws.account_id] = {RateLimit{"five_hour", "allowed", 0.25, 1700000000},
                                      RateLimit{"seven_day", "rejected", std::nullopt, std::nullopt}};
    // The project's account has no subscription while another account has "team". The null
    // expected below proves that the lookup goes by the project's account.
    state->identities[t.ws.account_id] = Identity{true, "a@b.c", std::nullopt, std::nullopt};
    state->identities["someone-else"] = Identity{true, std::nullopt, std::nullopt, "team"};
  }
  // The five counts all differ, so two swapped fields would show: of {10, 20, 30, 40, 2}, 10 is
  // the input, 20 the output, 30 the cache reads, 40 the cache creation and 2 the turns.
  Json usage = {{"cacheCreationTokens", 40}, {"cacheReadTokens", 30}, {"inputTokens", 10},
                {"outputTokens", 20}, {"turns", 2}};
  Json quotas = Json::array(
      {{{"kind", "five_hour"}, {"resetsAt", 1700000000}, {"status", "allowed"}, {"utilization", 0.25}},
       {{"kind", "seven_day"}, {"resetsAt", nullptr}, {"status", "rejected"}, {"utilization", nullptr}}});
  // The finance skill opens the tool to a member other than the chef, who sees the figures of the
  // whole team and not just their own.
  std::string text = t.call("cfo", "usage");
  EXPECT_EQ(Json::parse(text), (Json{{"agents", members(usage)}, {"note", note}, {"quotas", quotas},
                                     {"subscription", nullptr}}));
  // Parsing and printing again gives back the same text only if the tool already wrote it in the
  // pretty form.
  EXPECT_EQ(text, json::pretty(Json::parse(text)));
  // The temporary handle lasts until the end of this statement, so the state is free again for the
  // call that follows.
  t.core.state()->identities[t.ws.account_id].subscription_type = "max";
  EXPECT_EQ(Json::parse(t.call("chef", "usage"))["subscription"], "max");
}

// The tool hands over the core's summary unchanged, and the hr member reads the same text as the
// chef.
TEST(InfoTools, TeamIsTheTeamSummary) {
  Tools t;
  t.add_member("hr", {"hr"});
  EXPECT_EQ(t.call("chef", "team"), t.core.team_summary(t.current()));
  EXPECT_EQ(t.call("hr", "team"), t.call("chef", "team"));
}

TEST(TeamTools, HireNamesTheNewMember) {
  Tools t;
  // The spaces around the skill are there on purpose: the member must end up with "go-dev",
  // without them.
  std::string text = t.call("chef", "hire", {{"skill", " go-dev "}, {"name", "Zoé"}, {"model", "opus"}});
  // A copy of the team, which keeps `dev` valid to the end of the test even though a second hire
  // changes the real one.
  auto team = t.current().team;
  auto dev = std::find_if(team.begin(), team.end(), [](const Agent& m) { return m.name == "Zoé"; });
  // An ASSERT and not an EXPECT, because the lines below dereference `dev`.
  ASSERT_NE(dev, team.end()) << text;
  EXPECT_EQ(dev->skills, std::vector<std::string>{"go-dev"});
  EXPECT_EQ(text, fmt::format("Zoé ({}) joined the team as {}, model opus.", dev->id, dev->role));
  // A blank name or model counts as none; the hire's own errors reach the agent as they are.
  std::string again = t.call("chef", "hire", {{"skill", "qa"}, {"name", " "}, {"model", ""}});
  // Only the end of the sentence is checked, as the name is the hire's own choice here. The new
  // member is the last of the team, so the role and model are read from there.
  EXPECT_TRUE(again.ends_with(" joined the team as " + t.current().team.back().role + ", model " +
                              t.current().team.back().model + "."))
      << again;
  EXPECT_EQ(t.call("chef", "hire", {{"skill", "juggler"}}),
            "error: unknown skill juggler; see the catalog in the `team` tool");
  // Names are compared without regard to case: "zoé" clashes with "Zoé". The message repeats the
  // name as it was asked for, with the role of the member who already has it.
  EXPECT_EQ(t.call("chef", "hire", {{"skill", "go-dev"}, {"name", "zoé"}}),
            "error: zoé (" + dev->role + ") is already in the team");
}

TEST(MemoryTools, DecisionsAndReportsAreWrittenAndShownOnTheBoard) {
  Tools t;
  // The same function that dates the entries gives the day expected in the lines and in the file
  // names below.
  std::string day = memory::day_of(now_ms());
  EXPECT_EQ(t.call("chef", "record_decision", {{"decision", " Garder SQLite "}, {"why", "Simple"}}),
            "Decision recorded.");
  EXPECT_EQ(t.call("chef", "record_decision", {{"decision", "Pas de cache"}, {"why", "  "}}),
            "Decision recorded.");
  std::string decisions = read_text(t.memory_file("decisions.md"));
  // The decision is trimmed and its reason goes in parentheses. Only this line is searched for,
  // whatever else the file holds.
  EXPECT_NE(decisions.find("- " + day + " — Garder SQLite (why: Simple)\n"), std::string::npos)
      << decisions;
  // A blank reason counts as none: the newline directly after the text shows that no empty
  // parentheses were written.
  EXPECT_NE(decisions.find("- " + day + " — Pas de cache\n"), std::string::npos) << decisions;

  std::string filed = t.call("chef", "write_report", {{"title", "Arrivée sur le projet"},
                                                      {"content", "Un projet Rust.\n\nTout va bien."}});
  // The file name is the day plus the title in lower case, with a dash for each space and for the
  // "é": "Arrivée sur" gives "arriv-e-sur".
  std::string path = ".pelko/memory/cr/" + day + "-arriv-e-sur-le-projet.md";
  EXPECT_EQ(filed, "Report filed: " + path);
  EXPECT_NE(read_text(t.ws.path / path).find("Un projet Rust."), std::string::npos);
  // The same title on the same day gets the suffix "-2", so the first report is not overwritten.
  EXPECT_EQ(t.call("chef", "write_report", {{"title", "Arrivée sur le projet"}, {"content", "Bis"}}),
            "Report filed: .pelko/memory/cr/" + day + "-arriv-e-sur-le-projet-2.md");

  // The stored board lists them, and was pushed.
  auto board = t.ws.memory().point();
  // The board is optional and is dereferenced from here on, hence the ASSERT.
  ASSERT_TRUE(board);
  EXPECT_EQ(board->decisions.size(), 2u);
  ASSERT_EQ(board->reports.size(), 2u);
  // Both reports bear the same title, so this shows that the second is listed but says nothing of
  // the order.
  EXPECT_EQ(board->reports[1].title, "Arrivée sur le projet");
  EXPECT_FALSE(t.lives<live::PointUpdated>().empty());
}

TEST(MemoryTools, SetPointStoresTheCappedSummary) {
  Tools t;
  // 1500 characters, well over the limit of 1000 checked below, so the cap has to act.
  std::string summary(1500, 'a');
  // The spaces around the summary must be trimmed before it is capped; otherwise the stored text
  // would begin with two spaces and differ from cap_summary(summary).
  EXPECT_EQ(t.call("chef", "set_point", {{"summary", "  " + summary + " "}}),
            "Summary updated: the user sees it in \"Le point\".");
  auto board = t.ws.memory().point();
  ASSERT_TRUE(board && board->summary);
  EXPECT_EQ(board->summary->text, cap_summary(summary));
  // Counted in characters and not in bytes: at most 1000 may remain.
  EXPECT_LT(count_chars(board->summary->text), 1001u);
  // A decision afterwards keeps the summary.
  t.call("chef", "record_decision", {{"decision", "D"}});
  EXPECT_EQ(t.ws.memory().point()->summary->text, cap_summary(summary));
}

// Three sessions cover the three situations: go1 holds the skill and is idle, go2 holds it but is
// on a ticket, and py does not hold it. Publishing must end only the session of go1.
TEST(SkillTools, UpdateSkillPublishesAndRestartsIdleHolders) {
  Tools t;
  t.add_member("go1", {"go-dev"});
  t.add_member("go2", {"go-review", "go-dev"});
  t.add_member("py", {"python-dev"});
  // Opens a real session for the member; `task` is what sets go2, busy on T-1, apart from the idle
  // ones.
  auto start = [&](const std::string& id, std::optional<std::string> task) {
    SessionSpec spec;
    spec.workdir = t.ws.path;
    spec.task = std::move(task);
    return t.run(agent_session(t.core, t.current(), id, spec));
  };
  start("go1", std::nullopt);
  start("go2", "T-1");
  start("py", std::nullopt);

  EXPECT_EQ(t.call("chef", "update_skill", {{"skill", "go-dev"}, {"instructions", " Run go vet. "}}),
            "Skill go-dev published as version 1, shared by every project of this PC.");
  // What was published is read from the skill store, not taken from the tool's answer.
  SkillStore store(t.core.skills());
  ASSERT_TRUE(store.current("go-dev"));
  EXPECT_EQ(store.current("go-dev")->version, 1u);
  // Position 0 means that the text starts with the instructions, so their leading space was
  // trimmed. Something may follow them.
  EXPECT_EQ(store.current("go-dev")->text.find("Run go vet."), 0u);
  // A null handle means that no session is running for this member.
  auto running = [&](const std::string& id) {
    return t.run(running_handle(t.core, t.ws.id, id)) != nullptr;
  };
  EXPECT_FALSE(running("go1"));
  EXPECT_TRUE(running("go2"));  // on a ticket: it finishes with the method it started with
  EXPECT_TRUE(running("py"));

  // These instructions equal the published ones once trimmed, so no version is added and the
  // answer still says 1. The next call brings a different text and moves to 2.
  EXPECT_EQ(t.call("chef", "update_skill", {{"skill", "go-dev"}, {"instructions", "Run go vet."}}),
            "Skill go-dev published as version 1, shared by every project of this PC.");
  EXPECT_EQ(t.call("chef", "update_skill", {{"skill", "go-dev"}, {"instructions", "Run staticcheck."}}),
            "Skill go-dev published as version 2, shared by every project of this PC.");
  // The capitals and the underscore both break the rule for ids, and the message quotes the id as
  // received.
  EXPECT_EQ(t.call("chef", "update_skill", {{"skill", "Go_Dev"}, {"instructions", "x"}}),
            "error: skill id must be lowercase letters, digits and dashes: \"Go_Dev\"");
}

// Who hands in what: a controller's review first, else the expert's own report; the stored
// text, and the ticket otherwise unchanged.
TEST(SubmitReport, StoresTheReportOrTheReview) {
  // `task` names the one ticket the call may change and is empty when the call is refused.
  // `report` and `review` are what that ticket must hold afterwards.
  struct Case {
    std::string agent;
    // Only the status "blocked", once trimmed, puts "[BLOCKED] " before the report. "Blocked" with
    // a capital, "done" and no status at all leave the text as it is.
    Json args;
    std::string want, task;
    std::optional<std::string> report, review;
  } cases[] = {
      {"ada", {{"report", " Done it. "}, {"status", "done"}},
       "Report received. Stop here: your work will be reviewed, then committed.", "T-1", "Done it.",
       std::nullopt},
      {"ada", {{"report", "Stuck"}, {"status", "blocked"}},
       "Report received. Stop here: your work will be reviewed, then committed.", "T-1",
       "[BLOCKED] Stuck", std::nullopt},
      {"ada", {{"report", "Stuck"}, {"status", " blocked\n"}},
       "Report received. Stop here: your work will be reviewed, then committed.", "T-1",
       "[BLOCKED] Stuck", std::nullopt},
      {"ada", {{"report", "Stuck"}, {"status", "Blocked"}},
       "Report received. Stop here: your work will be reviewed, then committed.", "T-1", "Stuck",
       std::nullopt},
      {"ada", {{"report", "Stuck"}}, "Report received. Stop here: your work will be reviewed, then committed.",
       "T-1", "Stuck", std::nullopt},
      {"rex", {{"report", "VERDICT: approved"}, {"status", "done"}}, "Review received. Stop here.",
       "T-2", std::nullopt, "VERDICT: approved"},
      {"bob", {{"report", "Mine"}}, "error: you have no ticket in progress", "", std::nullopt,
       std::nullopt},
      {"cy", {{"report", "Mine"}}, "error: you have no ticket in progress", "", std::nullopt,
       std::nullopt},
      {"ada", {{"status", "blocked"}}, "error: missing argument `report`", "", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so that a report stored by one cannot satisfy the next.
    Tools t;
    // T-2 is under review by its controller, T-3's review is in, T-4 is not started.
    std::vector<Task> tasks = {ticket("T-1", "ada"), ticket("T-2", "bob", TaskStatus::InProgress, "rex"),
                               ticket("T-3", "cy", TaskStatus::InProgress, "rex", "old"),
                               ticket("T-4", "cy", TaskStatus::Todo)};
    // Here rex has only T-2 to review, since T-3 already has its review. Neither bob nor cy can
    // report: the work of bob is waiting for rex, that of cy has been reviewed, and T-4 is still
    // to do.
    t.set_tasks(tasks);
    EXPECT_EQ(t.call(c.agent, "submit_report", c.args), c.want) << c.agent << " " << c.args.dump();
    // Read back from the store, so a change made only in the cache would not pass.
    auto stored = t.ws.memory().tasks();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      // Starts from the ticket as it was and changes only what the case allows, so the comparison
      // below also covers the fields nobody meant to touch. Tickets are matched by index, which
      // requires the store to keep their order.
      Task expected = tasks[i];
      if (expected.id == c.task) {
        expected.report = c.report ? c.report : expected.report;
        expected.review = c.review ? c.review : expected.review;
        // The time of the write cannot be known in advance, so it is taken from the stored ticket.
        // The other tickets must still show 1.
        expected.updated_at = stored[i].updated_at;
      }
      EXPECT_EQ(stored[i], expected) << c.agent << " " << c.args.dump();
    }
  }
}

// The cached tickets are not reloaded: a second review in the same turn replaces the first.
TEST(SubmitReport, ASecondCallReplacesTheFirst) {
  Tools t;
  // Here rex is the controller of T-1 and the assignee of T-2. If the cache showed the first
  // review, the second call would find nothing left to review and would go to T-2 as a report.
  t.set_tasks({ticket("T-1", "bob", TaskStatus::InProgress, "rex"), ticket("T-2", "rex")});
  EXPECT_EQ(t.call("rex", "submit_report", {{"report", "first"}}), "Review received. Stop here.");
  EXPECT_EQ(t.call("rex", "submit_report", {{"report", "second"}}), "Review received. Stop here.");
  auto stored = t.ws.memory().tasks();
  EXPECT_EQ(stored[0].review, "second");
  // Handing in a review does not move the ticket on.
  EXPECT_EQ(stored[0].status, TaskStatus::InProgress);
  // T-2 is untouched, so the second text was not taken for the report of rex.
  EXPECT_EQ(stored[1].report, std::nullopt);
}

}  // namespace
}  // namespace pelko
