/*
 * Drives a Core through its public calls on a temporary folder, then compares what it holds in
 * memory, what it logged as events and what it wrote to disk. Each test builds its own Fixture, so
 * state never passes from one to another. The account tests add, move, rename and refuse things,
 * often counting events before and after; the snapshot tests turn the resulting state into JSON
 * and a pairing link and compare keys and text exactly.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/core.hpp"
#include "core/snapshot.hpp"
#include "support/stand_ins.hpp"
#include "support/errors.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::error_of;
using pelko::test::read_text;
using pelko::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The removal is a coroutine, so it gets a private io_context; run() returns once no work is left
// there, which lets the tests go on as after an ordinary call.
void remove(const Core& core, const std::string& workspace_id) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, remove_workspace_and_stop(core, workspace_id), boost::asio::detached);
  io.run();
}

// Adding a workspace logs an event too, so tests take a count after their setup and compare
// against it instead of expecting absolute numbers.
std::size_t events(const Core& core) { return core.events_since(0).size(); }

// The order of the members matters: root is built first because core needs its path, and destroyed
// last, so the folder outlives the Core using it. Port 7777 comes back in the pairing links below.
struct Fixture {
  TempDir root;
  Core core = Core::create(root / "config", 7777);
  fs::path project(const std::string& name) {
    fs::create_directories(root / name);
    return root / name;
  }
};

}  // namespace

TEST(Accounts, AddingAFolderTwiceKeepsOneRecordAndOneOnboarding) {
  Fixture f;
  Workspace first = f.core.add_workspace(f.project("app"), "personal");
  EXPECT_TRUE(first.new_team);
  // A status set between the two adds acts as a marker: it would be lost if the second add rebuilt
  // the workspace instead of returning the one already held.
  f.core.set_status(first.id, "chef", AgentState::Working);
  Workspace again = f.core.add_workspace(f.root / "app", "personal");
  EXPECT_EQ(again.id, first.id);
  auto s = f.core.state();
  EXPECT_EQ(s->workspaces.size(), 1u);
  EXPECT_EQ(s->to_onboard, std::vector<std::string>{first.id});
  EXPECT_EQ(s->workspaces[0].agent_states.at("chef").state, AgentState::Working);
  EXPECT_EQ(s->registry.workspaces.size(), 1u);
}

TEST(Accounts, AddingMovesAnExistingProjectAndLoadsItsHistory) {
  Fixture f;
  Workspace w = f.core.add_workspace(f.project("app"), "personal");
  Account pro = f.core.create_account("Pro");
  remove(f.core, w.id);
  // The project keeps its id (it is stored in the folder) and its history.
  std::size_t before = events(f.core);
  Workspace back = f.core.add_workspace(f.root / "app", pro.id);
  EXPECT_EQ(back.id, w.id);
  EXPECT_FALSE(back.new_team);
  // Still one entry: coming back with an existing team does not queue a second onboarding.
  EXPECT_EQ(f.core.state()->to_onboard.size(), 1u);
  EXPECT_EQ(f.core.workspace(w.id)->account_id, pro.id);
  // The whole return logs a single event, whatever history it loads.
  EXPECT_EQ(events(f.core), before + 1);
  EXPECT_EQ(error_of([&] { f.core.add_workspace(f.project("other"), "nobody"); }),
            "compte inconnu : nobody");
  // project() did create the folder, so the absence of .pelko shows that the account is checked
  // before anything is written into the project.
  EXPECT_FALSE(fs::exists(f.root / "other/.pelko"));
}

TEST(Accounts, ValidationMessagesPushNothing) {
  Fixture f;
  Workspace w = f.core.add_workspace(f.project("app"), "personal");
  std::size_t before = events(f.core);
  // The lambdas hold f and w by reference and run only in the loop below. The "EN" case shows that
  // language codes match exactly, as "en" is accepted in the next test.
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { f.core.set_language("EN"); }, "langue non prise en charge : EN"},
      {[&] { f.core.set_language("pt"); }, "langue non prise en charge : pt"},
      {[&] { f.core.rename_workspace(w.id, "  \t"); }, "nom vide"},
      {[&] { f.core.rename_workspace("nope", "x"); }, "workspace inconnu : nope"},
      {[&] { f.core.move_workspace("nope", "personal"); }, "workspace inconnu : nope"},
      {[&] { f.core.move_workspace(w.id, "nobody"); }, "compte inconnu : nobody"},
      {[&] { f.core.rename_pc(" "); }, "nom vide"},
      {[&] { f.core.delete_account("personal"); }, "le compte contient encore des workspaces"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.message);
  // An unchanged count means that each refused call stopped before announcing anything.
  EXPECT_EQ(events(f.core), before);
}

TEST(Accounts, RenamesAndPreferencesAreSavedAndAnnounced) {
  Fixture f;
  Workspace w = f.core.add_workspace(f.project("app"), "personal");
  std::size_t before = events(f.core);
  f.core.rename_workspace(w.id, "  Mon appli  ");
  EXPECT_EQ(f.core.workspace(w.id)->name, "Mon appli");
  // The name is also kept in the project's own folder, already trimmed, not just in memory.
  EXPECT_NE(read_text(f.root / "app/.pelko/workspace.json").find("\"name\": \"Mon appli\""),
            std::string::npos);
  f.core.set_language("en");
  EXPECT_EQ(f.core.language(), "en");

  // Until a name is chosen, the server goes by the host name.
  EXPECT_EQ(f.core.server_name(), f.core.inner().host_name);
  f.core.rename_pc(std::string(50, 'x'));
  EXPECT_EQ(f.core.server_name(), std::string(40, 'x'));
  // Forty é take 80 bytes and are kept whole, while 50 x were cut to 40: the limit counts
  // characters, not bytes.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "é";
  f.core.rename_pc(accents);
  EXPECT_EQ(f.core.server_name(), accents);
  // One event for the workspace name, one for the language and one for each of the two PC names.
  EXPECT_EQ(events(f.core), before + 4);
}

TEST(Accounts, SkillsServerAndPcId) {
  Fixture f;
  EXPECT_FALSE(f.core.state()->registry.pc_id);
  // A blank address counts as no server, yet the call still creates the PC id.
  f.core.set_skills_server(SkillsServer{"   ", "t"});
  EXPECT_FALSE(f.core.skills_server());
  auto id = f.core.state()->registry.pc_id;
  ASSERT_TRUE(id);
  EXPECT_EQ(f.core.pc_id(), *id);
  f.core.set_skills_server(SkillsServer{"https://relay.example/", "tok"});
  EXPECT_EQ(f.core.skills_server()->url, "https://relay.example/");
  // Loading the registry afresh from disk shows that the id was saved, and that setting a second
  // server did not replace it.
  EXPECT_EQ(Registry::load(f.root / "config").pc_id, id);
}

TEST(Accounts, ProfileChangesDropCachedIdentityAndQuotas) {
  Fixture f;
  test::FakeClaude fake;  // answers "auth status" as logged in
  auto env = fake.set_env();
  Account pro = f.core.create_account("Pro");
  // Writes the cached values straight into the state, so that a later count of 0 can only come
  // from the call under test.
  auto seed = [&] {
    auto s = f.core.state();
    s->limits[pro.id] = {RateLimit{"five_hour", "allowed", 0.5, 1}};
    s->identities[pro.id] = Identity{true, "a@b.c", {}, {}};
  };
  seed();
  f.core.update_account(pro.id, "Pro 2", std::nullopt);
  EXPECT_EQ(f.core.state()->limits.count(pro.id), 1u);  // a rename keeps them
  // Only the third argument is given here, and changing it drops both caches; the call above left
  // it at nullopt and changed just the name.
  f.core.update_account(pro.id, std::nullopt, std::optional<std::string>("/p"));
  EXPECT_EQ(f.core.state()->limits.count(pro.id), 0u);
  EXPECT_EQ(f.core.state()->identities.count(pro.id), 0u);
  // The profile change emptied both maps, so they are filled again; otherwise the check after the
  // deletion would have nothing to find.
  seed();
  f.core.delete_account(pro.id);
  EXPECT_EQ(f.core.state()->limits.count(pro.id), 1u);  // deleting leaves them
}

TEST(Snapshot, RecordsKeepTheirKeyOrderAndHideTheServerToken) {
  Fixture f;
  f.core.add_workspace(f.project("app"), "personal");
  {
    auto s = f.core.state();
    // The folder "gone" is never created. The registry entry and the unavailable workspace are
    // added as a pair by hand, and appear at index 1 after "app".
    s->registry.workspaces.push_back({"gone", "personal", (f.root / "gone").string()});
    s->workspaces.push_back(Workspace::unavailable("gone", "personal", f.root / "gone"));
  }
  Snapshot snap = f.core.snapshot();
  OrderedJson j = snap.to_json();
  // OrderedJson iterates in insertion order, so this compares the order of the keys as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "serverName", "port", "fingerprint", "hosts", "pairingUri",
                      "preferences", "accounts", "workspaces", "limits", "identities",
                      "approvals", "sandbox", "devices", "skillsServer", "localModel",
                      "localModelId"}));
  EXPECT_EQ(j["version"], "2.0.0");
  EXPECT_TRUE(j["skillsServer"].is_null());
  EXPECT_EQ(json::compact(j["localModel"]), R"({"state":"off"})");
  EXPECT_EQ(json::compact(j["limits"]), "{}");
  EXPECT_EQ(j["workspaces"][1]["available"], false);
  EXPECT_EQ(json::compact(j["accounts"]), R"([{"id":"personal","name":"Personnel"}])");

  f.core.set_skills_server(SkillsServer{"https://relay.example/", "secret-token"});
  j = f.core.snapshot().to_json();
  EXPECT_EQ(j["skillsServer"], "https://relay.example/");
  // The first place the token appears in the text must be right after "&rt=", four characters
  // long, inside the pairing link. If it were nowhere, the two sides would differ too, since npos
  // + 4 is not npos.
  EXPECT_EQ(json::compact(j).find("secret-token"), json::compact(j).find("&rt=secret-token") + 4);

  // The generic form sorts its keys, so only their names are checked here. The directory carries
  // no pairing link, fingerprint, devices or skills server.
  Json dir = json::to_generic(f.core.directory().to_json());
  std::vector<std::string> sorted;
  for (const auto& [k, v] : dir.items()) sorted.push_back(k);
  EXPECT_EQ(sorted, (std::vector<std::string>{"accounts", "approvals", "identities", "limits",
                                               "preferences", "sandbox", "serverName",
                                               "workspaces"}));
}

TEST(Snapshot, PairingLink) {
  Fixture f;
  f.core.rename_pc("Mon PC");
  std::vector<net::Host> hosts{{"192.168.1.2", "eth0", false}, {"100.64.0.1", "tailscale0", true}};
  std::string fp = f.core.inner().fingerprint;
  std::string token = f.core.state()->pairing_token;
  // Rebuilds the link from the current state at each call, with fixed hosts so that the result
  // does not depend on the machine's network.
  auto link = [&] { return f.core.pairing_uri_locked(*f.core.state(), hosts); };
  EXPECT_EQ(link(), "pelko://pair?v=1&name=Mon%20PC&hosts=192.168.1.2:7777,100.64.0.1:7777&fp=" +
                        fp + "&token=" + token);
  // The spaces and both trailing slashes go before the address is encoded, giving
  // https%3A%2F%2Frelay.example, and the space in the token becomes %20. The relay, pc and rt
  // parts appear only once a server is set.
  f.core.set_skills_server(SkillsServer{" https://relay.example// ", "a b"});
  std::string pc = f.core.pc_id();
  EXPECT_EQ(link(), "pelko://pair?v=1&name=Mon%20PC&hosts=192.168.1.2:7777,100.64.0.1:7777&fp=" +
                        fp + "&token=" + token + "&relay=https%3A%2F%2Frelay.example&pc=" + pc +
                        "&rt=a%20b");
}
