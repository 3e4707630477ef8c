// The methods that change the user's settings and answer agents' permission requests: their
// results, what they store, and the core's refusals as -32603.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>

#include "support/rpc_gate.hpp"

namespace pelko {
namespace {

using test::error;
using test::eventually;

// The session is trusted from the start, so calls reach the methods themselves instead of the
// -32001 an unpaired session gets.
struct Settings : test::Gate {
  Settings() { session = server::Session::trusted("Desktop"); }
};

TEST(Settings, TheCoresRefusalsAreInternalErrorsThatChangeNothing) {
  Settings g;
  std::string server_name = g.core.server_name();
  // Taken before the calls, because line-up of the gate's own workspace may already have left such
  // events.
  std::size_t changes = g.events<event::RegistryChanged>().size();
  struct Case {
    const char* method;
    Json params;
    std::string message;
  } cases[] = {
      {"pc.rename", {{"name", " \t "}}, "nom vide"},
      {"workspace.rename", {{"workspaceId", "nope"}, {"name", "X"}}, "workspace inconnu : nope"},
      {"workspace.rename", {{"workspaceId", g.ws.id}, {"name", "  "}}, "nom vide"},
      {"preferences.setLanguage", {{"language", "FR"}}, "langue non prise en charge : FR"},
      {"approval.answer", {{"id", "nope"}, {"allow", true}}, "demande inconnue ou déjà traitée"},
  };
  // The refusals cover blank names, an unknown workspace, a language code in the wrong case ("FR"
  // where "fr" is the stored form) and an approval id that is not pending.
  for (const auto& c : cases)
    EXPECT_EQ(g.call(c.method, c.params)["error"], error(-32603, c.message)) << c.method;
  EXPECT_EQ(g.core.server_name(), server_name);
  EXPECT_EQ(g.core.workspace(g.ws.id)->name, g.ws.name);
  EXPECT_EQ(g.core.language(), "fr");
  EXPECT_EQ(g.events<event::RegistryChanged>().size(), changes);
}

TEST(Settings, RenamesAndLanguageAreStored) {
  Settings g;
  std::size_t changes = g.events<event::RegistryChanged>().size();
  EXPECT_EQ(g.result("pc.rename", {{"name", "  Atelier  "}}), (Json{{"serverName", "Atelier"}}));
  // A name is cut at 40 characters, not refused: 45 letters go in and 40 come back, in the answer
  // as well as in the core.
  std::string long_name(45, 'x');
  EXPECT_EQ(g.result("pc.rename", {{"name", long_name}}),
            (Json{{"serverName", std::string(40, 'x')}}));
  EXPECT_EQ(g.core.server_name(), std::string(40, 'x'));

  EXPECT_EQ(g.result("workspace.rename", {{"workspaceId", g.ws.id}, {"name", " Boutique "}}), true);
  EXPECT_EQ(g.core.workspace(g.ws.id)->name, "Boutique");
  EXPECT_EQ(g.result("preferences.setLanguage", {{"language", "en"}}), true);
  EXPECT_EQ(g.core.language(), "en");
  // One event per accepted call: two pc.rename, one workspace.rename and one setLanguage make 4.
  EXPECT_EQ(g.events<event::RegistryChanged>().size(), changes + 4);
}

TEST(Settings, AnAnswerReachesTheWaitingAgentOnce) {
  // A new gate per answer keeps the pending list at exactly one request.
  for (bool allow : {true, false}) {
    Settings g;
    // The agent's side runs as its own coroutine, since it stays suspended until the answer
    // arrives. The future carries the answer back to the test.
    auto waiting = boost::asio::co_spawn(
        boost::asio::make_strand(g.io),
        g.core.request_approval(g.ws.id, "chef", "Bash", Json{{"command", "git push"}}),
        boost::asio::use_future);
    // The spawned request registers itself at some later moment, so its id can be read only once
    // it is pending.
    ASSERT_TRUE(eventually([&] { return g.core.pending_approvals().size() == 1; }));
    std::string id = g.core.pending_approvals()[0].id;
    EXPECT_EQ(g.result("approval.answer", {{"id", id}, {"allow", allow}}), true);
    // The bounded wait makes a lost answer fail the test, where get() alone would block for good.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), allow);
    // The first answer used up the request, so the same id is now refused like an unknown one.
    EXPECT_EQ(g.call("approval.answer", {{"id", id}, {"allow", allow}})["error"],
              error(-32603, "demande inconnue ou déjà traitée"));
  }
}

}  // namespace
}  // namespace pelko
