// The team helpers (ids, lookups, busy members, verdicts, estimates, tickets, model texts)
// and hiring: one member, its controller, free colleagues and the agents' team summary.
#include "core/team.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"
#include "core/core.hpp"
#include "core/skills.hpp"
#include "support/errors.hpp"
#include "support/temp.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::read_text;
using test::TempDir;

Agent member(std::string id, std::string name, std::vector<std::string> skills = {}) {
  Agent a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.role = "Rôle de " + a.name;
  a.skills = std::move(skills);
  return a;
}

// A reviewer without a review text means that the review is still to be written, a difference that
// the busy checks rely on.
Task ticket(std::string id, TaskStatus status, std::string assignee,
            std::optional<std::string> reviewer = std::nullopt,
            std::optional<std::string> review = std::nullopt) {
  Task t;
  t.id = std::move(id);
  t.title = "Titre";
  t.status = status;
  t.assignee = std::move(assignee);
  t.reviewer = std::move(reviewer);
  t.review = std::move(review);
  return t;
}

// ---- Pure helpers ----

TEST(TeamIds, NamesBecomeFreeIds) {
  // These ids are the ones already taken. "Léa" becomes "lea", finds "lea" and "lea-2" in use and
  // gets "lea-3".
  std::vector<Agent> team = {member("chef", "Ada"), member("lea", "Léa"), member("lea-2", "Léa B"),
                             member("ui", "Zoé")};
  // Some accented letters are turned into plain ones, and other characters act as separators:
  // "Mìa" gives "m-a" and "Œdipe" loses its first letter. Separators at the ends are dropped,
  // dashes inside are kept as written, and a name with nothing left gives "expert". "user" and
  // "system" count as taken although no member has them.
  struct Case {
    std::string name, id;
  } cases[] = {
      {"Émile", "emile"},  {"Jean Paul", "jean-paul"}, {"Zoë", "zoe"},   {"O'Brien", "o-brien"},
      {"Œdipe", "dipe"},   {"!!!", "expert"},          {"", "expert"},   {"Chef", "chef-2"},
      {"user", "user-2"},  {"SYSTEM", "system-2"},     {"Léa", "lea-3"}, {"ui", "ui-2"},
      {"  Ana  ", "ana"},  {"Ça--va", "ca--va"},       {"Ìris", "ris"}, {"Mìa", "m-a"},
  };
  for (const auto& c : cases) EXPECT_EQ(team::unique_id(team, c.name), c.id) << c.name;
}

// Ids are compared before names over the whole team, ignoring case for ASCII letters only. The
// text is not trimmed and must match in full.
TEST(TeamLookup, FindAgentFoldsOnlyAsciiAndPrefersIdsThenEarlierMembers) {
  Workspace w;
  // The second member's name is the first one's id, so "DEV-1" shows that an id wins over a name.
  // The third has an empty name, which is what the empty text finds.
  w.team = {member("dev-1", "Léa"), member("lea", "dev-1"), member("x", "")};
  struct Case {
    std::string text, found;
  } cases[] = {
      {"DEV-1", "dev-1"}, {"léa", "dev-1"}, {"LEA", "lea"}, {"", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(team::find_agent(w, c.text).id, c.found) << c.text;
  // "LÉA" fails because É is not folded to é, " Léa" because of its space, and "dev" because a
  // prefix is not enough.
  for (std::string missing : {"LÉA", " Léa", "dev"})
    EXPECT_EQ(error_of([&] { team::find_agent(w, missing); }),
              "nobody called " + missing + " in the team; hire someone first");
  EXPECT_EQ(error_of([&] { team::find_agent(Workspace{}, "x"); }),
            "nobody called x in the team; hire someone first");
}

// Skills are tried in order, and the first that has a matching review skill settles the answer,
// even if no member holds that review skill. So "b" stops at python-dev and gets none, although
// "g" could review its Go work.
TEST(TeamLookup, ControllerOfFollowsTheFirstSkillThatHasOne) {
  Workspace w;
  w.team = {member("chef", "Ada"),
            member("a", "A", {"designer", "go-dev"}),  // the second skill decides
            member("b", "B", {"python-dev", "go-dev"}),  // nobody reviews Python: none
            member("g", "G", {"go-review"}),
            member("s", "S", {"rust-dev", "rust-review"}),  // its own controller
            member("w", "W", {"web-dev"})};                 // a former id of frontend-dev
  w.team.push_back(member("f", "F", {"frontend-review"}));
  struct Case {
    std::string agent;
    std::optional<std::string> controller;
  } cases[] = {
      {"a", "g"}, {"b", std::nullopt}, {"g", std::nullopt}, {"s", "s"},
      {"w", "f"}, {"chef", std::nullopt}, {"nobody", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = team::controller_of(w, c.agent);
    // Members are reduced to their ids, so that finding nobody can be compared with an empty
    // optional.
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.controller) << c.agent;
  }
}

TEST(TeamLookup, BusyMeansAssignedOrReviewingATicketInProgress) {
  Workspace w;
  w.tasks = {ticket("T-1", TaskStatus::InProgress, "a", "r", std::nullopt),
             ticket("T-2", TaskStatus::InProgress, "b", "done-reviewer", "VERDICT: APPROVED"),
             ticket("T-3", TaskStatus::Review, "c"), ticket("T-4", TaskStatus::Todo, "d")};
  for (std::string busy : {"a", "r", "b"}) EXPECT_TRUE(team::is_busy(w, busy)) << busy;
  for (std::string free : {"done-reviewer", "c", "d", "A", ""})
    EXPECT_FALSE(team::is_busy(w, free)) << free;
  EXPECT_FALSE(team::is_busy(Workspace{}, "a"));
}

// Leading white space is skipped, the wide space U+3000 included, and case is ignored. What
// follows the verdict is not looked at, so "APPROVEDX" still approves. The verdict must open the
// text, with a space after the colon; markup or words in front give None.
TEST(TeamVerdict, ReadsTheStartOfTheReview) {
  struct Case {
    std::string text;
    Verdict verdict;
  } cases[] = {
      {"verdict: approved", Verdict::Approved},
      {"  Verdict: Approved, nice work", Verdict::Approved},
      {"VERDICT: APPROVEDX", Verdict::Approved},
      {"\n\n  verdict: changes requested — see below", Verdict::ChangesRequested},
      {"\u3000VERDICT: CHANGES REQUESTED", Verdict::ChangesRequested},
      {"VERDICT:APPROVED", Verdict::None},
      {"**VERDICT: APPROVED**", Verdict::None},
      {"The verdict: APPROVED", Verdict::None},
      {"Review: VERDICT: APPROVED", Verdict::None},
      {"", Verdict::None},
  };
  for (const auto& c : cases) EXPECT_EQ(team::verdict(c.text), c.verdict) << c.text;
}

// Whole numbers are accepted as JSON integers or as text, then brought into the range 1 to 10080:
// 0 gives 1 and 20000 gives 10080. Text may have spaces around it and a plus sign. A JSON float is
// refused even when its value is whole, as with 45.0. The largest 64-bit value,
// 18446744073709551615, is still clamped, but one more does not fit and gives none.
TEST(TeamEstimate, WholeMinutesClampedOrNone) {
  struct Case {
    Json args;
    std::optional<std::uint32_t> minutes;
  } cases[] = {
      {Json::parse(R"({"estimate": 45})"), 45},
      {Json::parse(R"({"estimate": "45"})"), 45},
      {Json::parse(R"({"estimate": " +45 "})"), 45},
      {Json::parse(R"({"estimate": 0})"), 1},
      {Json::parse(R"({"estimate": "0"})"), 1},
      {Json::parse(R"({"estimate": 20000})"), 10080},
      {Json::parse(R"({"estimate": "18446744073709551615"})"), 10080},
      {Json{{"estimate", 7}}, 7},  // a signed value built in memory
      {Json::parse(R"({"estimate": 45.0})"), std::nullopt},
      {Json::parse(R"({"estimate": 3e1})"), std::nullopt},
      {Json::parse(R"({"estimate": -1})"), std::nullopt},
      {Json::parse(R"({"estimate": "18446744073709551616"})"), std::nullopt},
      {Json::parse(R"({"estimate": ""})"), std::nullopt},
      {Json::parse(R"({"estimate": "+"})"), std::nullopt},
      {Json::parse(R"({"estimate": "-5"})"), std::nullopt},
      {Json::parse(R"({"estimate": "12.5"})"), std::nullopt},
      {Json::parse(R"({"estimate": "1 000"})"), std::nullopt},
      {Json::parse(R"({"estimate": "abc"})"), std::nullopt},
      {Json::parse(R"({"estimate": true})"), std::nullopt},
      {Json::parse(R"({"estimate": [5]})"), std::nullopt},
      {Json::parse(R"({"estimate": null})"), std::nullopt},
      {Json::parse(R"({})"), std::nullopt},
      {Json::parse(R"([45])"), std::nullopt},
  };
  // Arguments that are not an object, such as [45], give none instead of an error.
  for (const auto& c : cases) EXPECT_EQ(team::estimate(c.args), c.minutes) << c.args.dump();
}

// The test never fills w.tasks, so the tickets can only come from the project folder. Ids are
// numbered in order of creation, which makes "Deux" T-2, and "t-2" finds it whatever the case.
TEST(TeamTickets, OpenTaskFoldsTheIdAndReadsTheFile) {
  TempDir dir;
  Workspace w;
  w.path = dir.path();
  EXPECT_EQ(error_of([&] { team::open_task(w, "T-1"); }), "unknown ticket T-1");
  w.memory().create_task("Un", "brief", "a");
  w.memory().create_task("Deux", "brief", "b");
  EXPECT_EQ(team::open_task(w, "t-2").title, "Deux");
  EXPECT_EQ(error_of([&] { team::open_task(w, "T-3"); }), "unknown ticket T-3");
}

// A text is refused when it starts with a dash or holds white space or control characters, Unicode
// ones such as U+00A0 and U+0085 included. An empty text and letters outside ASCII pass, so this
// checks the form of the name, not whether such a model exists.
TEST(TeamModels, ModelTextsThatCouldActAsOptionsAreRefused) {
  for (std::string ok : {"opus", "sonnet", "claude-opus-4-1", "", "modèle"})
    EXPECT_EQ(error_of([&] { team::check_model(ok); }), "no error") << ok;
  // A hex escape takes in every hex digit that follows it. "\x01us" works because u is not one; a
  // letter from a to f there would change the character.
  for (std::string bad : {"-p", "--dangerously-skip-permissions", "opus x", "opus\n", "a\tb",
                          "op\x01us", "op\x7fus", "opus\u00a0", "op\u0085us"})
    EXPECT_EQ(error_of([&] { team::check_model(bad); }), "invalid model " + bad) << bad;
}

TEST(TeamBrief, TheOnboardingBriefIsOneFixedLine) {
  // The size is in bytes, so an accented letter counts for more than one in UTF-8. Any edit of the
  // brief that alters its length must update this number.
  EXPECT_EQ(team::kOnboardingBrief.size(), 545u);
  EXPECT_EQ(team::kOnboardingBrief.find('\n'), std::string_view::npos);
  EXPECT_TRUE(team::kOnboardingBrief.starts_with("[Pelko] This project was just added to Pelko. "));
  EXPECT_NE(team::kOnboardingBrief.find("titled \"Arrivée sur le projet\" (what"), std::string_view::npos);
}

// ---- Hiring ----

struct Hiring {
  // The order of the members matters: the core is created inside root, the receiver subscribes to
  // the core, and the project is added last, so its first boards are already waiting in rx.
  // Destruction runs the other way, which keeps the folder until the core is gone.
  TempDir root;
  Core core = Core::create(root / "config", 7777);
  async::BroadcastReceiver<Notice> rx = core.subscribe();
  Workspace ws = add();

  Workspace add() {
    fs::create_directories(root / "app");
    return core.add_workspace(root / "app", "personal");
  }
  // Returns a copy, so each call shows the state at that moment and an older result does not
  // follow later changes.
  Workspace current() const { return *core.workspace(ws.id); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const Agent& a : current().team) out.push_back(a.id);
    return out;
  }
  // Counts over the whole event log, so tests compare with a count taken earlier.
  std::size_t changes() const {
    std::size_t n = 0;
    for (const Event& e : core.events_since(0))
      n += std::holds_alternative<event::RegistryChanged>(e.body);
    return n;
  }
  // Reads the members in file order, so the result can be compared directly with the team in
  // memory, order included.
  std::vector<Agent> stored_team() const {
    Json j = Json::parse(read_text(root / "app/.pelko/team.json"));
    std::vector<Agent> out;
    for (const Json& a : j) out.push_back(Agent::from_json(a));
    return out;
  }
  // The boards pushed since the last call.
  std::size_t boards() {
    // Received items are consumed, so the next call starts from zero. A Live sits inside a Notice
    // inside the received item; whatever is of another kind is skipped but still taken off the
    // queue.
    std::size_t n = 0;
    while (auto got = rx.try_recv())
      if (auto* notice = std::get_if<Notice>(&*got))
        if (auto* l = std::get_if<Live>(notice)) n += std::holds_alternative<live::PointUpdated>(*l);
    return n;
  }
  // Replaces the tickets in memory only, without writing any file, so a test can set who is busy
  // directly.
  void set_tasks(std::vector<Task> tasks) {
    auto s = core.state();
    s->workspace(ws.id)->tasks = std::move(tasks);
  }
  void set_parallel(std::uint32_t n) {
    auto s = core.state();
    s->workspace(ws.id)->policy.parallel = n;
  }
};

TEST(Hire, ADeveloperBringsItsControllerOnce) {
  Hiring h;
  std::size_t before = h.changes();
  // Throws away the boards pushed when the project was added, so that the later count covers the
  // hire alone.
  h.boards();
  // hire adds the developer, then a holder of the matching review skill if the team has none. Here
  // go-dev brings "lucie" with go-review, which explains the two announcements and two boards
  // below.
  Agent hugo = h.core.hire(h.ws.id, "go-dev");
  EXPECT_EQ(hugo.id, "hugo");
  EXPECT_EQ(hugo.name, "Hugo");
  EXPECT_EQ(hugo.role, "Expert Go");
  EXPECT_EQ(hugo.model, skills::builtin("go-dev").model);
  EXPECT_EQ(hugo.reports_to, "chef");
  EXPECT_EQ(hugo.skills, std::vector<std::string>{"go-dev"});
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"chef", "ui", "hugo", "lucie"}));
  EXPECT_EQ(h.current().agent("lucie")->skills, std::vector<std::string>{"go-review"});
  EXPECT_EQ(h.stored_team(), h.current().team);
  EXPECT_EQ(h.changes(), before + 2);
  EXPECT_EQ(h.boards(), 2u);  // one rebuilt board per member

  // A second Go developer: the controller is already there.
  Agent jack = h.core.hire(h.ws.id, "go-dev", std::string("  Jack "), std::string("opus"));
  // The given name is trimmed before it is stored and before the id is made from it.
  EXPECT_EQ(jack.id, "jack");
  EXPECT_EQ(jack.name, "Jack");
  EXPECT_EQ(jack.model, "opus");
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"chef", "ui", "hugo", "lucie", "jack"}));
}

// A member whose id cannot name its files is left out of the team, not out of the file: the
// team written after a hire still holds it, as the user wrote it.
TEST(Hire, AMemberLeftOutOfTheTeamStaysInItsFile) {
  TempDir root;
  // The keys are in no sorted order and "note" is not a field of a member, so an exact match later
  // shows that the entry was carried over whole rather than rebuilt from known fields.
  const std::string held = R"({"role":"r","id":"Ève","name":"Ève","avatar":"a","model":"opus",)"
                           R"("note":"mine"})";
  // Written before the project is added, because that is when the team is read from the file.
  test::write_text(root / "app/.pelko/team.json",
                   R"([{"id":"chef","name":"Léa","role":"r","avatar":"a","model":"sonnet"},)" +
                       held + "]");
  Core core = Core::create(root / "config", 7777);
  Workspace ws = core.add_workspace(root / "app", "personal");
  ASSERT_EQ(ws.team.size(), 1u);

  core.hire_one(ws.id, "go-dev");
  // The ordered JSON type keeps keys as they stand in the file; the sorted one would hide a change
  // of their order.
  OrderedJson stored = OrderedJson::parse(read_text(root / "app/.pelko/team.json"));
  ASSERT_EQ(stored.size(), 3u) << stored.dump();
  EXPECT_EQ(stored[0]["id"], "chef");
  EXPECT_EQ(stored[1]["id"], "hugo");
  // The entry left out of the team is written after the members: chef, then hugo, then this one.
  EXPECT_EQ(json::compact(stored[2]), held);
  std::vector<std::string> ids;
  Workspace now = *core.workspace(ws.id);
  for (const Agent& a : now.team) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"chef", "hugo"}));
}

// A controller comes along only when the hired skill has a matching review skill, so neither the
// reviewer nor the tester brings anyone.
TEST(Hire, ReviewersAndSkillsWithoutControllerComeAlone) {
  Hiring h;
  Agent reviewer = h.core.hire(h.ws.id, "go-review");  // not in the catalog: the table
  EXPECT_EQ(reviewer.role, "Contrôleur Go");
  Agent tester = h.core.hire(h.ws.id, "tester");  // a former id, kept as asked
  EXPECT_EQ(tester.skills, std::vector<std::string>{"tester"});
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"chef", "ui", reviewer.id, tester.id}));
  // The controller of a former developer id is found through its current id.
  Agent web = h.core.hire(h.ws.id, "web-dev");
  // Four members before, plus the developer and its controller. The old id "web-dev" leads to
  // "frontend-review" just as "frontend-dev" would.
  EXPECT_EQ(h.ids().size(), 6u);
  EXPECT_EQ(h.current().team.back().skills, std::vector<std::string>{"frontend-review"});
  EXPECT_EQ(h.current().team[4].id, web.id);
}

// People described in the project's .claude/agents folder can be hired under the name in their
// file. That name becomes the id, while the person's first name is the part of the description
// before the parenthesis: "Ana (Éclaireuse)" gives "Ana".
TEST(Hire, ReadyMadePeopleKeepTheirOwnId) {
  Hiring h;
  fs::create_directories(h.root / "app/.claude/agents");
  test::write_text(h.root / "app/.claude/agents/scout.md",
                   "---\nname: scout\ndescription: Ana (Éclaireuse) — looks around\nmodel: haiku\n---\nLook.\n");
  test::write_text(h.root / "app/.claude/agents/rogue.md",
                   "---\nname: rogue\ndescription: Rex (Rogue)\nmodel: --yolo\n---\nNo.\n");
  Agent ana = h.core.hire(h.ws.id, "scout");
  EXPECT_EQ(ana.id, "scout");
  EXPECT_EQ(ana.name, "Ana");
  EXPECT_EQ(ana.model, "haiku");
  // Its own id is taken now: another person of the row gets one from the name.
  Agent bis = h.core.hire(h.ws.id, "scout", std::string("Ana Bis"));
  EXPECT_EQ(bis.id, "ana-bis");
  // A model read from such a file goes through the same check as one given by the caller.
  EXPECT_EQ(error_of([&] { h.core.hire(h.ws.id, "rogue"); }), "invalid model --yolo");
}

// Each refusal must come before the team is touched, which the unchanged ids and announcement
// count prove for the whole table.
TEST(Hire, RefusalsChangeNothing) {
  Hiring h;
  h.core.hire_one(h.ws.id, "go-dev");
  std::size_t before = h.changes();
  // Without a name, go-dev falls back to "Hugo", who is already there. "HUGO" is refused for
  // another skill as well, since names are compared without case over the whole team; the message
  // then shows the name as asked with the role of the member found.
  struct Case {
    std::string skill;
    std::optional<std::string> name, model;
    std::string error;
  } cases[] = {
      {"go-dev", std::nullopt, std::nullopt, "Hugo (Expert Go) is already in the team"},
      {"qa", std::string("HUGO"), std::nullopt, "HUGO (Expert Go) is already in the team"},
      {"cobol-dev", std::nullopt, std::nullopt,
       "unknown skill cobol-dev; see the catalog in the `team` tool"},
      {"go-dev", std::string("Jack"), std::string("--print"), "invalid model --print"},
      {"go-dev", std::string("Jack"), std::string("opus --x"), "invalid model opus --x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { h.core.hire(h.ws.id, c.skill, c.name, c.model); }), c.error);
  EXPECT_EQ(error_of([&] { h.core.hire("nowhere", "go-dev"); }), "workspace inconnu");
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"chef", "ui", "hugo"}));
  EXPECT_EQ(h.changes(), before);
  // Another first name for the same skill is fine.
  EXPECT_EQ(h.core.hire_one(h.ws.id, "go-dev", std::string("Hugo B")).id, "hugo-b");
}

// The newcomer joins the team in memory before the file is written. When the write fails the
// caller gets the error and nothing is announced, but the third member stays.
TEST(Hire, AFailedTeamWriteKeepsTheMemberInMemory) {
  Hiring h;
  fs::remove(h.root / "app/.pelko/team.json");
  fs::create_directory(h.root / "app/.pelko/team.json");  // the write cannot replace a folder
  std::size_t before = h.changes();
  EXPECT_NE(error_of([&] { h.core.hire_one(h.ws.id, "qa"); }), "no error");
  EXPECT_EQ(h.ids().size(), 3u);
  EXPECT_EQ(h.changes(), before);
}

TEST(Hire, ConcurrentHiresNeverShareANameOrAnId) {
  Hiring h;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to its own element and the vector never
  // moves.
  std::vector<std::string> errors(8);
  // The index is captured by value because the loop goes on changing it while threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { errors[i] = error_of([&] { h.core.hire_one(h.ws.id, "qa"); }); });
  for (auto& t : threads) t.join();
  // All eight ask for the same default name. Checking the name and adding the member must be one
  // step under concurrency: one hire succeeds and the other seven are refused.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "no error"), 1);
  std::vector<std::string> ids = h.ids();
  EXPECT_EQ(ids.size(), 3u);
  // Eight other names that all make the id "sam-1": each still gets an id of its own.
  threads.clear();
  for (std::string name : {"Sam 1", "Sam-1", "Sam_1", "Sam.1", "Sam!1", "Sam?1", "Sam+1", "Sam=1"})
    threads.emplace_back([&h, name] { h.core.hire_one(h.ws.id, "qa", name); });
  for (auto& t : threads) t.join();
  ids = h.ids();
  // Three members from the first round plus eight new ones.
  EXPECT_EQ(ids.size(), 11u);
  std::sort(ids.begin(), ids.end());
  // Sorting puts equal ids side by side, so looking at neighbours is enough to find a duplicate.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(h.stored_team(), h.current().team);
}

// Members are matched by the current id of their skill, so one hired as "db-expert" counts as a
// colleague for database-dev. The first in team order who is not busy is chosen.
TEST(FreeColleague, TheFirstIdleMemberOfTheSkill) {
  Hiring h;
  Agent hugo = h.core.hire_one(h.ws.id, "database-dev", std::string("Hugo"));
  h.core.hire_one(h.ws.id, "db-expert", std::string("Jack"));  // a former id of database-dev
  // No tickets at all: the first member of the skill, busy or not.
  EXPECT_EQ(h.core.free_colleague(h.current(), hugo).id, "hugo");
  // Only the ticket in progress occupies its assignee; the finished one leaves Jack free.
  h.set_tasks({ticket("T-1", TaskStatus::InProgress, "hugo"), ticket("T-2", TaskStatus::Done, "jack")});
  EXPECT_EQ(h.core.free_colleague(h.current(), hugo).id, "jack");
  EXPECT_EQ(error_of([&] { h.core.free_colleague(h.current(), member("n", "Nobody")); }),
            "Nobody has no skill to find a colleague for");
}

// When all holders of the skill are busy, their number is compared with the project's parallel
// limit. One holder under a limit of 2 leads to a hire, while a limit of 1 refuses. A limit of 0
// counts as 1, as the message says.
TEST(FreeColleague, TheLimitCountsMembersOfTheSkill) {
  struct Case {
    std::uint32_t parallel;
    bool hires;
    std::string error;
  } cases[] = {
      {0, false,
       "1 experts of go-dev (Hugo) are all busy and the project allows 1 at once; wait, or raise "
       "the limit in the security settings"},
      {1, false,
       "1 experts of go-dev (Hugo) are all busy and the project allows 1 at once; wait, or raise "
       "the limit in the security settings"},
      {2, true, ""},
  };
  for (const auto& c : cases) {
    Hiring h;
    Agent hugo = h.core.hire_one(h.ws.id, "go-dev");
    h.set_parallel(c.parallel);
    h.set_tasks({ticket("T-1", TaskStatus::InProgress, "hugo")});
    if (!c.hires) {
      EXPECT_EQ(error_of([&] { h.core.free_colleague(h.current(), hugo); }), c.error);
      continue;
    }
    // Only this local copy changes, not the member in the team, so the model is taken from the
    // agent passed in.
    hugo.model = "opus";  // the newcomer takes the busy member's model
    Agent mate = h.core.free_colleague(h.current(), hugo);
    EXPECT_NE(mate.id, "hugo");
    EXPECT_EQ(mate.skills, std::vector<std::string>{"go-dev"});
    EXPECT_EQ(mate.model, "opus");
    EXPECT_EQ(h.ids().size(), 4u);  // no controller comes with it
    // The events are kept in a variable because line points into them. The arrival message must be
    // the last event, after the announcement of the new member.
    auto chat = h.core.events_since(0);
    auto* line = std::get_if<event::ChatMessage>(&chat.back().body);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text, "👋 " + mate.name +
                              " rejoint l'équipe : Hugo est occupé·e et le projet autorise 2 "
                              "go-dev en parallèle.");
    // The second one is busy too now: the limit of two is reached.
    h.set_tasks({ticket("T-1", TaskStatus::InProgress, "hugo"),
                 ticket("T-2", TaskStatus::InProgress, mate.id)});
    EXPECT_EQ(error_of([&] { h.core.free_colleague(h.current(), hugo); }),
              "2 experts of go-dev (Hugo, " + mate.name +
                  ") are all busy and the project allows 2 at once; wait, or raise the limit in "
                  "the security settings");
  }
}

// The two ticket lists differ only in the review text of T-2. With it Jack has finished and is
// chosen; without it he is still reviewing and, as Hugo is busy too, nobody is left.
TEST(FreeColleague, AReviewerWhoseReviewIsWrittenIsFree) {
  Hiring h;
  Agent hugo = h.core.hire_one(h.ws.id, "go-dev");
  h.core.hire_one(h.ws.id, "go-dev", std::string("Jack"));
  h.set_tasks({ticket("T-1", TaskStatus::InProgress, "hugo"),
               ticket("T-2", TaskStatus::InProgress, "zed", "jack", "VERDICT: APPROVED")});
  EXPECT_EQ(h.core.free_colleague(h.current(), hugo).id, "jack");
  h.set_tasks({ticket("T-1", TaskStatus::InProgress, "hugo"),
               ticket("T-2", TaskStatus::InProgress, "zed", "jack")});
  // Both busy, and the default limit of two reached.
  EXPECT_EQ(error_of([&] { h.core.free_colleague(h.current(), hugo); }),
            "2 experts of go-dev (Hugo, Jack) are all busy and the project allows 2 at once; "
            "wait, or raise the limit in the security settings");
}

TEST(TeamSummary, MembersWithTheirStatesAndTheCatalog) {
  Hiring h;
  // The state carries a detail, "Read", that must not appear in the summary: the row below is
  // compared whole, so an extra key would fail.
  h.core.set_status(h.ws.id, "chef", AgentState::Working, std::string("Read"));
  Workspace w = h.current();
  Json summary = Json::parse(h.core.team_summary(w));
  // Parsing and printing the text again gives the same text only if it was already indented and
  // sorted that way.
  EXPECT_EQ(h.core.team_summary(w), json::pretty(summary));  // pretty, keys sorted
  ASSERT_EQ(summary["team"].size(), 2u);
  EXPECT_EQ(summary["team"][0],
            (Json{{"id", "chef"}, {"model", w.team[0].model}, {"name", w.team[0].name},
                  {"role", "Cheffe de projet"}, {"skills", Json::array()}, {"state", "working"}}));
  // A member with no recorded state is reported as null, not as idle.
  EXPECT_TRUE(summary["team"][1]["state"].is_null());
  EXPECT_EQ(summary["team"][1]["skills"], Json::array({"designer"}));
  // The expected catalog is built from the same folder, skills and stack, in French, so the test
  // follows the catalog when it changes. The row count is checked for the whole list and the
  // content for the first row.
  auto rows = skills::catalog(w.path, h.core.skills(), w.stack, "fr");
  ASSERT_EQ(summary["skillCatalog"].size(), rows.size());
  EXPECT_EQ(summary["skillCatalog"][0], json::to_generic(rows[0].to_json()));
}

}  // namespace
}  // namespace pelko
