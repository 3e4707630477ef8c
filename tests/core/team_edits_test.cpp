// Team edits, policy changes and the onboarding of new projects, with the scripted fake CLI:
// which sessions stop, what is saved and announced, and what the project manager is told.
#include "core/team.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/core.hpp"
#include "support/agents_fixture.hpp"
#include "support/temp.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Handle = std::shared_ptr<AgentHandle>;
using test::eventually;

// Adds to the rig what these tests measure: the text of a refused operation, and counts of
// announcements and pushed boards. The counts run from the start of the rig, so a test notes them
// first and compares the difference.
struct Edits : test::AgentsRig {
  using AgentsRig::AgentsRig;
  // A derived destructor runs before those of the base and its members, so the sessions stop while
  // the rig they use still exists.
  ~Edits() { stop_sessions(); }

  // Runs the operation to its end and turns an Error into its message; any result is dropped and
  // other exceptions pass through. "no error" stands for success, so a test that only needs a
  // failure compares against it.
  template <class T>
  std::string error_of(asio::awaitable<T> op) {
    try {
      run(std::move(op));
    } catch (const Error& e) {
      return e.message();
    }
    return "no error";
  }
  std::size_t changes() {
    return events<event::RegistryChanged>().size();
  }
  std::size_t boards() { return lives<live::PointUpdated>().size(); }
  void update(const std::string& agent, AgentPatch patch) {
    run(core.update_agent(ws.id, agent, std::move(patch)));
  }
  // team.json replaced by a folder: no write of it can succeed.
  void break_team_file() {
    // The file goes first, because a folder cannot take a name that a file still holds.
    fs::remove(ws.path / ".pelko/team.json");
    fs::create_directory(ws.path / ".pelko/team.json");
  }
};

// A field left empty is absent from the patch, which is not the same as a blank text:
// patch_of("X") carries no model at all, while patch_of(std::nullopt, "  ") carries a blank one,
// and update_agent treats the two differently.
AgentPatch patch_of(std::optional<std::string> name, std::optional<std::string> model = {}) {
  AgentPatch p;
  p.name = std::move(name);
  p.model = std::move(model);
  return p;
}

TEST(UpdateAgent, FieldsAreTrimmedAndBlankOnesChangeNothing) {
  Edits t;
  // A copy taken before the edit, so that the fields the patch leaves alone can be compared one by
  // one afterwards.
  Agent before = *t.current().agent("ui");
  std::size_t changes = t.changes(), boards = t.boards();
  AgentPatch p;
  p.name = "  Zoé  ";
  p.role = "   ";
  p.avatar = "🎨";
  t.update("ui", p);
  Agent after = *t.current().agent("ui");
  EXPECT_EQ(after.name, "Zoé");
  EXPECT_EQ(after.role, before.role);
  EXPECT_EQ(after.avatar, "🎨");
  EXPECT_EQ(after.model, before.model);
  EXPECT_EQ(after.skills, before.skills);
  EXPECT_EQ(after.reports_to, before.reports_to);
  // The file holds the team as an array in team order: the manager is at 0 and "ui" at 1. Reading
  // it back proves that the trimmed values were saved, not just kept in memory.
  EXPECT_EQ(Agent::from_json(Json::parse(test::read_text(t.ws.path / ".pelko/team.json"))[1]), after);
  EXPECT_EQ(t.changes(), changes + 1);
  EXPECT_EQ(t.boards(), boards + 1);

  // Nobody with that id: nothing changes, it is still saved and announced.
  t.update("nobody", patch_of("X"));
  EXPECT_EQ(t.current().team.size(), 2u);
  EXPECT_EQ(t.changes(), changes + 2);
  // An unknown workspace is an error, unlike an unknown member.
  EXPECT_EQ(t.error_of(t.core.update_agent("nowhere", "ui", patch_of("X"))), "workspace inconnu");
}

// The presence of a model in the patch decides whether the session stops, not whether the value
// changes. A session that has begun a ticket is spared, yet the new model is still recorded for
// the member.
TEST(UpdateAgent, AModelStopsAnIdleSessionButNotOneOnATicket) {
  Edits t;
  t.start("ui");
  t.update("ui", patch_of("Zoé"));  // no model: the session stays
  EXPECT_NE(t.registered("ui"), nullptr);
  t.update("ui", patch_of(std::nullopt, " opus "));
  EXPECT_EQ(t.registered("ui"), nullptr);
  EXPECT_EQ(t.current().agent("ui")->model, "opus");

  // A blank model changes nothing but still stops an idle session.
  t.start("ui");
  t.update("ui", patch_of(std::nullopt, "  "));
  EXPECT_EQ(t.registered("ui"), nullptr);
  EXPECT_EQ(t.current().agent("ui")->model, "opus");

  Handle working = t.start("chef");
  working->begin_task("T-1");
  t.update("chef", patch_of(std::nullopt, "haiku"));
  // Comparing handles shows that it is the same session, not one stopped and started again.
  EXPECT_EQ(t.registered("chef"), working);
  EXPECT_EQ(t.current().agent("chef")->model, "haiku");
}

TEST(UpdateAgent, AModelThatCouldActAsAnOptionIsRefused) {
  Edits t;
  Handle idle = t.start("ui");
  std::size_t changes = t.changes();
  // The patch also holds a valid name. The model has to be checked before any field is applied, or
  // the refused edit would leave the member half changed.
  EXPECT_EQ(t.error_of(t.core.update_agent(t.ws.id, "ui", patch_of("Zoé", "--bare"))),
            "invalid model --bare");
  EXPECT_EQ(t.error_of(t.core.update_agent(t.ws.id, "ui", patch_of("Zoé", "opus x"))),
            "invalid model opus x");
  // t.ws is the workspace as the rig first added it, so this compares the whole member with its
  // initial form.
  EXPECT_EQ(*t.current().agent("ui"), *t.ws.agent("ui"));
  EXPECT_EQ(t.changes(), changes);
  EXPECT_EQ(t.registered("ui"), idle);
}

// The change is made in memory first, then written, and announced last. A write that fails
// therefore reports an error and skips the announcement, but the new value stays in memory; the
// count of changes is the same after all three failures.
TEST(TeamFiles, AFailedWriteKeepsTheChangeInMemory) {
  Edits t;
  t.break_team_file();
  std::size_t changes = t.changes();
  EXPECT_NE(t.error_of(t.core.update_agent(t.ws.id, "ui", patch_of("Zoé"))), "no error");
  EXPECT_EQ(t.current().agent("ui")->name, "Zoé");
  EXPECT_NE(t.error_of(t.core.remove_agent(t.ws.id, "ui")), "no error");
  EXPECT_FALSE(t.current().agent("ui"));

  fs::remove(t.ws.path / ".pelko/workspace.json");
  fs::create_directory(t.ws.path / ".pelko/workspace.json");
  Policy policy;
  policy.parallel = 5;
  EXPECT_NE(t.error_of(t.core.set_policy(t.ws.id, policy)), "no error");
  EXPECT_EQ(t.current().policy.parallel, 5u);
  // The policy is held twice, on the workspace and in its config, and both copies must follow a
  // change.
  EXPECT_EQ(t.current().config.policy.parallel, 5u);
  EXPECT_EQ(t.changes(), changes);
}

TEST(RemoveAgent, StopsTheSessionThenRemovesTheMember) {
  Edits t;
  t.start("ui");
  std::size_t changes = t.changes();
  // The manager can never be removed, and the refusal comes before anything is announced.
  EXPECT_EQ(t.error_of(t.core.remove_agent(t.ws.id, "chef")),
            "la cheffe de projet ne peut pas être retirée");
  EXPECT_EQ(t.changes(), changes);
  t.run(t.core.remove_agent(t.ws.id, "ui"));
  EXPECT_EQ(t.registered("ui"), nullptr);
  EXPECT_EQ(t.current().team.size(), 1u);
  EXPECT_EQ(test::read_text(t.ws.path / ".pelko/team.json").find("\"ui\""), std::string::npos);
  // A member that is not there: no error, still announced.
  t.run(t.core.remove_agent(t.ws.id, "ui"));
  // One announcement for the real removal and one for the repeated call that found nobody.
  EXPECT_EQ(t.changes(), changes + 2);
  EXPECT_EQ(t.error_of(t.core.remove_agent("nowhere", "ui")), "workspace inconnu");
}

// A new policy reaches a session only when it starts again, so members at rest are stopped. The
// three sessions differ in their recorded state: Working is kept, while Idle and no state at all
// are both stopped.
TEST(SetPolicy, StopsEveryMemberThatIsNotWorking) {
  Edits t;
  std::string qa = t.core.hire_one(t.ws.id, "qa").id;
  Handle chef = t.start("chef"), ui = t.start("ui"), tester = t.start(qa);
  t.core.set_status(t.ws.id, "chef", AgentState::Working);
  t.core.set_status(t.ws.id, "ui", AgentState::Idle);
  t.core.state()->workspace(t.ws.id)->agent_states.erase(qa);  // no recorded state

  Policy policy;
  policy.checks = {"make test"};
  policy.parallel = 3;
  std::size_t changes = t.changes();
  t.run(t.core.set_policy(t.ws.id, policy));
  EXPECT_EQ(t.registered("chef"), chef);
  EXPECT_EQ(t.registered("ui"), nullptr);
  EXPECT_EQ(t.registered(qa), nullptr);
  EXPECT_EQ(t.current().policy, policy);
  // Reading the settings file back shows that the policy was saved as well as applied.
  EXPECT_EQ(WorkspaceConfig::parse(test::read_text(t.ws.path / ".pelko/workspace.json")).policy,
            policy);
  EXPECT_EQ(t.changes(), changes + 1);
  EXPECT_EQ(t.error_of(t.core.set_policy("nowhere", policy)), "workspace inconnu");
}

// ---- Onboarding ----

struct Onboarding : Edits {
  using Edits::Edits;
  // The exact chat line that opens an onboarding. Tests compare it whole, so a change of wording
  // must be made here too.
  static std::string arrival(const std::string& name) {
    return "Arrivée sur « " + name +
           " » : la cheffe de projet découvre le projet et constitue l'équipe.";
  }
  // The watcher is detached on a strand of its own and nothing waits for its end, so tests poll
  // for its effects with eventually.
  void watch() {
    asio::co_spawn(asio::make_strand(io), core.watch_ui(), asio::detached);
  }
  // A project without a team yet whose settings, which this PC accepted before, turn the
  // sandbox off from the start, as for the rig's own project (the watcher may take it as soon
  // as it is added).
  Workspace add(const std::string& folder) {
    fs::create_directories(root / folder / ".pelko");
    // For "fresh" the pieces join into {"id": "fresh", "name": "fresh", "policy": {"sandbox":
    // false}}. The folder name doubles as the id, which is why the settings below are remembered
    // under it.
    test::write_text(root / folder / ".pelko/workspace.json",
                     R"({"id": ")" + folder + R"(", "name": ")" + folder +
                         R"(", "policy": {"sandbox": false}})");
    ProjectSettings accepted;
    accepted.policy.sandbox = false;
    core.state()->accepted.remember(folder, root / folder, accepted);
    return core.add_workspace(root / folder, "personal");
  }
};

TEST(Onboard, ANewProjectsManagerGetsTheBriefOnce) {
  Onboarding t;
  // A folder that already had a team, added after a first opening was closed again (removing
  // it forgot its accepted settings: they are accepted again).
  Workspace known = t.add("known");
  t.run(remove_workspace_and_stop(t.core, known.id));
  // Adding projects queued them for onboarding. Emptying the queue lets the next check show that
  // adding a folder which already has a team queues nothing.
  t.core.state()->to_onboard.clear();
  t.add("known");
  ASSERT_EQ(t.core.state()->to_onboard, std::vector<std::string>{});
  // The clear above also dropped the rig's own project, so it is queued again by hand.
  t.core.state()->to_onboard.push_back(t.ws.id);

  t.watch();
  ASSERT_TRUE(eventually([&] { return t.fake.starts() == 1; }));
  auto lines = t.fake.wait_stdin_lines(1, 1);
  ASSERT_EQ(lines.size(), 1u);
  // The brief goes to the session as one JSON line on its standard input, with the text under
  // message.content.
  EXPECT_EQ(Json::parse(lines[0])["message"]["content"], std::string(team::kOnboardingBrief));
  EXPECT_EQ(t.fake.cwd(1), t.ws.path);
  EXPECT_EQ(t.system_lines(t.ws.id), std::vector<std::string>{Onboarding::arrival("app")});
  EXPECT_TRUE(t.core.state()->to_onboard.empty());

  // A project added while the watcher runs is taken at a later pass; the known one never.
  Workspace fresh = t.add("fresh");
  // Starts are counted over the whole test and numbered from 1, so the new project is start 2.
  ASSERT_TRUE(eventually([&] { return t.fake.starts() == 2; })) << t.system_lines(fresh.id).size();
  EXPECT_EQ(t.fake.cwd(2), fresh.path);
  EXPECT_EQ(t.system_lines(fresh.id), std::vector<std::string>{Onboarding::arrival("fresh")});
  EXPECT_TRUE(t.system_lines(known.id).empty());
  EXPECT_EQ(t.fake.starts(), 2);
}

// The arrival line is posted before the start is tried, so a missing program leaves two lines in
// order: the arrival, then the failure. Nothing has to be queued here, as the rig's own project is
// still waiting from when it was added.
TEST(Onboard, AFailedStartIsToldInTheChat) {
  Onboarding t;
  test::ScopedEnv missing("PELKO_CLAUDE_BIN", (t.root / "no-such-claude").string());
  t.watch();
  ASSERT_TRUE(eventually([&] { return t.system_lines(t.ws.id).size() == 2; }));
  auto lines = t.system_lines(t.ws.id);
  EXPECT_EQ(lines[0], Onboarding::arrival("app"));
  EXPECT_TRUE(lines[1].starts_with("Impossible de lancer la découverte du projet : ")) << lines[1];
  EXPECT_EQ(t.fake.starts(), 0);
}

TEST(Onboard, AProjectClosedMeanwhileGetsNothing) {
  Onboarding t;
  t.run(remove_workspace_and_stop(t.core, t.ws.id));
  // Called directly with an id that no longer exists. It must return without an error, since run
  // would let one through and fail the test.
  t.run(t.core.onboard(t.ws.id));
  EXPECT_TRUE(t.system_lines(t.ws.id).empty());
  EXPECT_EQ(t.fake.starts(), 0);
}

}  // namespace
}  // namespace pelko
