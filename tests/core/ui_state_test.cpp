// The state a workspace page is given: what it holds, where each member comes from, and what
// it leaves out.
#include <gtest/gtest.h>

#include "core/core.hpp"
#include "core/portrait.hpp"
#include "support/temp.hpp"

namespace pelko {
namespace {

// The order of the members matters: HOME points to the temporary folder before the core is
// created, and is restored only after the core is gone.
struct Project {
  test::TempDir root;
  test::ScopedEnv home{"HOME", root.path().string()};
  Core core = Core::create(root / "config", 7777);
  // A copy made when the project was added. Changes made through change() do not reach it, so it
  // keeps the original team for the expected values.
  Workspace ws;

  Project() {
    std::filesystem::create_directories(root / "app");
    // The folder's name becomes the workspace's name, "app", and "personal" is the account whose
    // limits the page shows.
    ws = core.add_workspace(root / "app", "personal");
  }
  Json state() const {
    auto got = core.ui_state(ws.id);
    // Turns a missing state into a failure with a message, where dereferencing the empty optional
    // would be undefined.
    if (!got) throw Error("no state");
    return *got;
  }
  // Gives `f` the core's own workspace and state, not copies. The references are good only during
  // the call, while `s` is held.
  template <class F>
  void change(F f) {
    auto s = core.state();
    f(*s->workspace(ws.id), *s);
  }
};

Task ticket(std::string id, std::string title, TaskStatus status,
            std::optional<std::string> report) {
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  // The brief, the files and the review are filled in so that they would show up in the state if
  // it let them through.
  t.brief = "never shown";
  t.assignee = "dev";
  t.status = status;
  t.report = std::move(report);
  t.files = {"src/a.ts"};
  t.review = "never shown";
  return t;
}

// Lets a test compare the whole set of fields, so one that is added or lost fails. The expected
// lists are in alphabetical order.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(UiState, UnknownWorkspaceGivesNothing) {
  Project p;
  EXPECT_EQ(p.core.ui_state("nowhere"), std::nullopt);
}

TEST(UiState, HoldsTheProjectAsAPageShowsIt) {
  Project p;
  auto memory = p.ws.memory();
  memory.record_decision("Garder SQLite", "");
  memory.record_decision("Pas de Docker", "trop lourd");
  // Eight reports are more than the five the state gives, so the limit has to act.
  for (int i = 1; i <= 8; ++i) memory.write_report("Compte rendu " + std::to_string(i), "ok");
  p.change([](Workspace& w, State& s) {
    w.agent_states["chef"] = AgentStatus{AgentState::Working, "Edit src/app.ts"};
    w.tasks = {ticket("T-1", "Connexion", TaskStatus::Done, "fait"),
               ticket("T-2", "Export", TaskStatus::InProgress, std::nullopt)};
    w.usage["chef"] = Usage{10, 20, 30, 40, 2};
    s.limits["personal"] = {RateLimit{"five_hour", "allowed", 0.5, 1700000000}};
    // The limits of another account, which must not appear among the quotas.
    s.limits["other"] = {RateLimit{"seven_day", "rejected", std::nullopt, std::nullopt}};
  });
  Json st = p.state();

  EXPECT_EQ(keys(st), (std::vector<std::string>{"chef", "decisions", "language", "point", "quotas",
                                                "reports", "tasks", "team", "usage", "workspace"}));
  EXPECT_EQ(st["workspace"], (Json{{"name", "app"}}));
  EXPECT_EQ(st["language"], "fr");
  EXPECT_EQ(st["chef"], (Json{{"name", p.ws.team[0].name}}));

  auto portraits = portrait::team(p.ws.team);
  // Stops the test here if the size is wrong, as the lines below index both members.
  ASSERT_EQ(st["team"].size(), 2u);
  EXPECT_EQ(st["team"][0], (Json{{"detail", "Edit src/app.ts"}, {"id", "chef"},
                                 {"model", p.ws.team[0].model}, {"name", p.ws.team[0].name},
                                 {"portrait", portraits["chef"]}, {"role", "Cheffe de projet"},
                                 {"state", "working"}}));
  // A member whose status was never recorded.
  EXPECT_EQ(st["team"][1]["id"], "ui");
  // No entry in the agent states reads as "stopped", with a null detail that keeps its key.
  EXPECT_EQ(st["team"][1]["state"], "stopped");
  EXPECT_EQ(st["team"][1]["detail"], nullptr);

  // Each ticket has exactly these five fields, and a report not yet written is null, not absent.
  EXPECT_EQ(st["tasks"], (Json::array({
                             Json{{"assignee", "dev"}, {"id", "T-1"}, {"report", "fait"},
                                  {"status", "done"}, {"title", "Connexion"}},
                             Json{{"assignee", "dev"}, {"id", "T-2"}, {"report", nullptr},
                                  {"status", "inProgress"}, {"title", "Export"}},
                         })));

  EXPECT_EQ(st["decisions"].size(), 2u);
  // The expected reports come from the memory's own view of five, so their choice and order must
  // match it too.
  Json newest_five = Json::array();
  for (const auto& r : memory.view(5).reports) newest_five.push_back(json::to_generic(r.to_json()));
  EXPECT_EQ(st["reports"], newest_five);
  EXPECT_EQ(st["reports"].size(), 5u);
  EXPECT_EQ(keys(st["reports"][0]), (std::vector<std::string>{"content", "date", "title"}));

  // Unlike the team, this object names only the members who have usage: "ui" is absent, not null.
  EXPECT_EQ(st["usage"], (Json{{"chef", json::to_generic(Usage{10, 20, 30, 40, 2}.to_json())}}));
  EXPECT_EQ(st["quotas"], Json::array({json::to_generic(
                              RateLimit{"five_hour", "allowed", 0.5, 1700000000}.to_json())}));
  EXPECT_EQ(st["point"], json::to_generic(p.core.point(p.ws.id)->to_json()));
}

TEST(UiState, EmptyParts) {
  Project p;
  // The chef is the first of the team. Without one, the chef is null, while the lists and the
  // usage below stay empty containers that a page can still go through.
  p.change([](Workspace& w, State&) { w.team.erase(w.team.begin()); });  // no "chef"
  Json st = p.state();
  EXPECT_EQ(st["chef"], nullptr);
  EXPECT_EQ(st["tasks"], Json::array());
  EXPECT_EQ(st["quotas"], Json::array());
  EXPECT_EQ(st["decisions"], Json::array());
  EXPECT_EQ(st["reports"], Json::array());
  EXPECT_EQ(st["usage"], Json::object());
}

}  // namespace
}  // namespace pelko
