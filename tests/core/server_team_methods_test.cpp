// The methods that change a team and its policy, over a temporary project and the fake CLI:
// what they answer and store, which sessions they end, and their codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/agents.hpp"
#include "support/rpc_gate.hpp"

namespace pelko {
namespace {

using test::error;
using Handle = std::shared_ptr<AgentHandle>;

// A trusted session over the gate's project, whose team starts as "chef" and "ui". The ids are
// read from the core in team order, so the tests also notice a reordering.
struct TeamCalls : test::Gate {
  TeamCalls() { session = server::Session::trusted("Desktop"); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const Agent& a : current().team) out.push_back(a.id);
    return out;
  }
};

TEST(TeamMethods, AnUnknownWorkspaceIsAFailureOfTheCore) {
  TeamCalls g;
  struct Case {
    const char* method;
    Json params;
  } cases[] = {
      {"agent.hire", {{"workspaceId", "nope"}, {"skill", "qa"}}},
      {"agent.update", {{"workspaceId", "nope"}, {"agentId", "ui"}, {"name", "X"}}},
      {"agent.remove", {{"workspaceId", "nope"}, {"agentId", "ui"}}},
      {"workspace.setPolicy", {{"workspaceId", "nope"}, {"policy", Json::object()}}},
  };
  // These methods report an unknown workspace as a failure of the core, -32603, where team.get and
  // skills.list answer -32002. The other parameters are valid, which leaves the workspace as the
  // only reason to refuse.
  for (const auto& c : cases)
    EXPECT_EQ(g.call(c.method, c.params)["error"], error(-32603, "workspace inconnu")) << c.method;
  EXPECT_EQ(g.ids(), (std::vector<std::string>{"chef", "ui"}));
}

TEST(TeamMethods, HireAnswersTheNewMember) {
  TeamCalls g;
  Json hired =
      g.result("agent.hire", {{"workspaceId", g.ws.id}, {"skill", "qa"}, {"name", " Zoé "}});
  ASSERT_EQ(g.current().team.size(), 3u);
  // The new member goes to the end of the team, behind the two that were there.
  Agent stored = g.current().team.back();
  EXPECT_EQ(stored.name, "Zoé");
  // The answer is the member as stored, with the name already trimmed, so a client can show it
  // without asking again.
  EXPECT_EQ(hired, json::to_generic(stored.to_json()));
  EXPECT_EQ(g.call("agent.hire", {{"workspaceId", g.ws.id}, {"skill", "cobol-dev"}})["error"],
            error(-32603, "unknown skill cobol-dev; see the catalog in the `team` tool"));
  // A missing skill is caught while the parameters are read, hence -32602, while an unknown one is
  // refused by the core.
  EXPECT_EQ(g.call("agent.hire", {{"workspaceId", g.ws.id}})["error"],
            error(-32602, "missing field `skill`"));
}

TEST(TeamMethods, UpdateTakesThePatchBesideTheIdsAndAModelEndsAnIdleSession) {
  TeamCalls g;
  // Copied out before the patch, to compare the untouched fields with later.
  Agent before = *g.current().agent("ui");
  Handle idle = g.start("ui");
  // A null name means no change, the role is trimmed, and "colour", which is no field of a member,
  // is ignored rather than refused.
  Json patch = {{"workspaceId", g.ws.id},
                {"agentId", "ui"},
                {"name", nullptr},
                {"role", " Graphiste "},
                {"colour", "red"}};
  EXPECT_EQ(g.result("agent.update", patch), true);
  Agent after = *g.current().agent("ui");
  EXPECT_EQ(after.role, "Graphiste");
  EXPECT_EQ(after.name, before.name);
  EXPECT_EQ(g.registered("ui"), idle);  // no model: the session stays

  // A blank model changes no field, yet the next message starts a fresh session.
  EXPECT_EQ(g.result("agent.update", {{"workspaceId", g.ws.id}, {"agentId", "ui"}, {"model", ""}}),
            true);
  EXPECT_EQ(g.registered("ui"), nullptr);
  EXPECT_EQ(g.current().agent("ui")->model, before.model);

  // Unlike a blank model, which is skipped, this one is refused with its text in the message.
  EXPECT_EQ(g.call("agent.update",
                   {{"workspaceId", g.ws.id}, {"agentId", "ui"}, {"model", "-p"}})["error"],
            error(-32603, "invalid model -p"));
  // The parameters must be an object here. The ids and the patch share one level, and an array in
  // their place is refused as a whole.
  EXPECT_EQ(g.call("agent.update", Json::array({g.ws.id, "ui"}))["error"],
            error(-32602, "invalid type: sequence, expected struct AgentUpdateParams"));
}

TEST(TeamMethods, RemoveNeedsAMemberOtherThanTheProjectManager) {
  TeamCalls g;
  // Both members have a session, so the test can tell which one a call ends.
  Handle chef = g.start("chef");
  Handle ui = g.start("ui");
  // The id is checked before anything is looked up.
  EXPECT_EQ(g.call("agent.remove", {{"workspaceId", "nope"}})["error"],
            error(-32602, "agentId requis"));
  EXPECT_EQ(g.call("agent.remove", {{"workspaceId", g.ws.id}, {"agentId", "chef"}})["error"],
            error(-32603, "la cheffe de projet ne peut pas être retirée"));
  // The refused removal also left her session registered.
  EXPECT_EQ(g.registered("chef"), chef);

  EXPECT_EQ(g.result("agent.remove", {{"workspaceId", g.ws.id}, {"agentId", "ui"}}), true);
  EXPECT_EQ(g.registered("ui"), nullptr);
  EXPECT_EQ(g.ids(), std::vector<std::string>{"chef"});
  // Removing a member that is already gone succeeds again, so a repeated request does no harm.
  EXPECT_EQ(g.result("agent.remove", {{"workspaceId", g.ws.id}, {"agentId", "ui"}}), true);
}

TEST(TeamMethods, APolicyByNameOrByPositionEndsTheSessionsOfMembersAtRest) {
  TeamCalls g;
  // The two expected policies start from the defaults and set only what the matching case sends.
  Policy by_name;
  by_name.checks = {"make test"};
  by_name.sandbox = false;
  // Fields left out at the end of the array keep their defaults.
  Policy by_position;
  by_position.allow_sudo = true;
  by_position.sudo = "deny";
  by_position.ask_before = {"git push"};
  by_position.forbidden = {"rm -rf"};
  struct Case {
    Json policy;
    Policy expected;
  } cases[] = {
      {{{"checks", {"make test"}}, {"sandbox", false}}, by_name},
      // Last: its sandbox would wrap the sessions the next case starts.
      {Json::array({true, "deny", Json::array({"git push"}), Json::array({"rm -rf"})}),
       by_position},
  };
  // Each case replaces the whole policy, so the second one also shows that the sandbox and checks
  // of the first do not linger.
  for (const auto& c : cases) {
    Handle chef = g.start("chef"), ui = g.start("ui");
    // The states decide who loses the session: "chef" is in the middle of work and keeps it, "ui"
    // is at rest and starts afresh under the new policy at its next message.
    g.core.set_status(g.ws.id, "chef", AgentState::Working);
    g.core.set_status(g.ws.id, "ui", AgentState::Idle);
    EXPECT_EQ(g.result("workspace.setPolicy", {{"workspaceId", g.ws.id}, {"policy", c.policy}}),
              true);
    EXPECT_EQ(g.current().policy, c.expected);
    // Parsed from the project's file as well, since the core's copy alone would not show that the
    // policy was written.
    EXPECT_EQ(WorkspaceConfig::parse(test::read_text(g.ws.path / ".pelko/workspace.json")).policy,
              c.expected);
    EXPECT_EQ(g.registered("chef"), chef);
    EXPECT_EQ(g.registered("ui"), nullptr);
    // Brings both members back to rest without sessions, so the next case starts new ones.
    g.core.set_status(g.ws.id, "chef", AgentState::Idle);
    g.stop_sessions();
  }
  // A null policy is refused as a wrong type; it does not mean a return to the defaults.
  EXPECT_EQ(g.call("workspace.setPolicy", {{"workspaceId", g.ws.id}, {"policy", nullptr}})["error"],
            error(-32602, "invalid type: null, expected struct Policy"));
}

// What the user sets is accepted for the project: a later start keeps it, where a project
// file that held it on its own would be held back.
TEST(TeamMethods, APolicySetIsAcceptedWithItsUiUrl) {
  TeamCalls g;
  const std::string url = "http://127.0.0.1:5173/";
  // Each field loosens something: no sandbox, nothing to ask before, and one more path open for
  // writing.
  Json lax = {{"sandbox", false}, {"askBefore", Json::array()}, {"extraWrite", {"~/x"}}};
  // Takes its own copy of the extra fields and adds the workspace and policy. Called with {}, it
  // gets a null value, which the first assignment by key turns into an object.
  auto set = [&](Json more) {
    more["workspaceId"] = g.ws.id;
    more["policy"] = lax;
    return g.result("workspace.setPolicy", more);
  };
  // A second core over the same configuration directory stands for a later start. The workspace is
  // returned by value because that core is gone when the expression ends.
  auto restarted = [&] { return *Core::create(g.root / "config", 0).workspace(g.ws.id); };

  EXPECT_EQ(set({{"uiUrl", url}}), true);
  EXPECT_EQ(g.current().ui_url, url);
  // The reloaded policy must be the lax one as set. Had it not been accepted, the project file's
  // sandbox and ask-before values would not come through.
  Workspace again = restarted();
  EXPECT_FALSE(again.config.policy.sandbox);
  EXPECT_TRUE(again.config.policy.ask_before.empty());
  EXPECT_EQ(again.config.policy.extra_write, std::vector<std::string>{"~/x"});
  EXPECT_EQ(again.ui_url, url);

  EXPECT_EQ(set({}), true);  // left out: the uiUrl stays
  EXPECT_EQ(g.current().ui_url, url);
  // Null and absent differ here: null clears the address, and the clearing survives a restart,
  // while a call without the key keeps it.
  EXPECT_EQ(set({{"uiUrl", nullptr}}), true);
  EXPECT_EQ(g.current().ui_url, std::nullopt);
  EXPECT_EQ(restarted().ui_url, std::nullopt);
  // A value of the wrong type is refused when the parameters are read, even though the policy
  // beside it is valid.
  EXPECT_EQ(g.failure("workspace.setPolicy",
                      {{"workspaceId", g.ws.id}, {"policy", lax}, {"uiUrl", 3}}),
            error(-32602, "invalid type: integer `3`, expected a string"));
}

}  // namespace
}  // namespace pelko
