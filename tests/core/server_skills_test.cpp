// The skill methods over the request gate: what a client publishes, lists and rolls back to,
// what an id the store refuses gets, and the synchronisation a change schedules.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/skills.hpp"
#include "support/log_capture.hpp"
#include "support/rpc_gate.hpp"
#include "support/skills_server.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::error;
using Lines = std::vector<std::string>;

// Logs in as a trusted session and reads skills back through "skills.versions", so the tests check
// what a client would see and not the store's files.
struct Skills : test::Gate {
  Skills() { session = server::Session::trusted("Desktop"); }
  Json versions(const std::string& skill) { return result("skills.versions", {{"skill", skill}}); }
  // The number of the current version and the text, as "skills.versions" shows them.
  std::pair<Json, Json> current(const std::string& skill) {
    Json v = versions(skill);
    // Stays null when no row is marked current, as for a skill that was never published.
    Json now = nullptr;
    // The rows are read through a const reference, where operator[] needs the key to exist: each
    // row must carry "current", true or false.
    for (const Json& row : v["versions"])
      if (row["current"] == true) now = row["version"];
    return {now, v["text"]};
  }
};

TEST(SkillMethods, PublishListAndRollBack) {
  Skills g;
  // Asking about an unknown skill is not an error: the list is empty and the text null.
  EXPECT_EQ(g.versions("x"), (Json{{"versions", Json::array()}, {"text", nullptr}}));
  // The text is stored trimmed and ended by one newline, so " one " becomes "one\n". That is why
  // the next publish, of "one\n", counts as unchanged and adds no version.
  EXPECT_EQ(g.result("skills.publish", {{"skill", "x"}, {"instructions", " one "}}),
            (Json{{"version", 1}}));
  // Unchanged text: the current version again.
  EXPECT_EQ(g.result("skills.publish", {{"skill", "x"}, {"instructions", "one\n"}}),
            (Json{{"version", 1}}));
  EXPECT_EQ(g.result("skills.publish", {{"skill", "x"}, {"instructions", "two"}}),
            (Json{{"version", 2}}));

  Json listed = g.versions("x");
  ASSERT_EQ(listed["versions"].size(), 2u);
  const Json& first = listed["versions"][0];
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(first["bytes"], 4);  // "one\n"
  EXPECT_TRUE(first["publishedAt"].is_number_unsigned());
  // The fourth field is "current", which the helper above reads.
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(g.current("x"), (std::pair<Json, Json>{2, "two\n"}));

  // A rollback moves the current mark to an older version, and the text shown follows it: from 2
  // and "two\n" back to 1 and "one\n".
  EXPECT_EQ(g.result("skills.rollback", {{"skill", "x"}, {"version", 1}}), true);
  EXPECT_EQ(g.current("x"), (std::pair<Json, Json>{1, "one\n"}));
  // "version" and "instructions" play no part in the listing.
  EXPECT_EQ(g.result("skills.versions", {{"skill", "x"}, {"version", 2}, {"instructions", "z"}}),
            g.versions("x"));

  // Two kinds of refusal: -32602 when the parameters are missing or cannot be read, as -1 for an
  // unsigned version, and -32603 when they are well formed but the store says no, as for version 7
  // of a skill that has two.
  struct Case {
    const char* method;
    Json params;
    Json error;
  } cases[] = {
      {"skills.publish", {{"skill", "x"}}, error(-32602, "instructions requises")},
      {"skills.publish", {{"skill", "x"}, {"instructions", " \n"}}, error(-32603, "empty skill")},
      {"skills.rollback", {{"skill", "x"}}, error(-32602, "version requise")},
      {"skills.rollback", {{"skill", "x"}, {"version", 7}},
       error(-32603, "unknown version 7 of skill x")},
      {"skills.versions", Json::object(), error(-32602, "missing field `skill`")},
      {"skills.rollback", {{"skill", "x"}, {"version", -1}},
       error(-32602, "invalid value: integer `-1`, expected u32")},
  };
  for (const auto& c : cases) EXPECT_EQ(g.failure(c.method, c.params), c.error) << c.params;
  // None of the refused calls moved the current version from where the rollback left it.
  EXPECT_EQ(g.current("x"), (std::pair<Json, Json>{1, "one\n"}));
}

TEST(SkillMethods, IdsTheStoreRefusesTouchNoFile) {
  Skills g;
  fs::path config = g.root / "config";
  for (std::string id : {"../escape", "Upper", "", "a/b", "x y"}) {
    const std::string refusal =
        "skill id must be lowercase letters, digits and dashes: " + Json(id).dump();
    // Listing treats a refused id like an unknown skill and answers empty, while the two methods
    // that write report the refusal.
    EXPECT_EQ(g.versions(id), (Json{{"versions", Json::array()}, {"text", nullptr}})) << id;
    EXPECT_EQ(g.failure("skills.publish", {{"skill", id}, {"instructions", "t"}}),
              error(-32603, refusal));
    EXPECT_EQ(g.failure("skills.rollback", {{"skill", id}, {"version", 1}}),
              error(-32603, refusal));
  }
  // The store's directory was not even created. Joined to config/skills without a check,
  // "../escape" would land in config/escape, hence the second look.
  EXPECT_FALSE(fs::exists(config / "skills"));
  EXPECT_FALSE(fs::exists(config / "escape"));
}

TEST(SkillMethods, CatalogOfAWorkspace) {
  Skills g;
  // One skill comes from the project's own directory and one from the shared store, so the catalog
  // has to merge both sources.
  test::write_text(g.root / "app" / ".pelko" / "skills" / "maison.md", "Fais tout.");
  SkillStore(g.core.skills()).publish("partage", "Partage.");
  Json rows = g.result("skills.list", {{"workspaceId", g.ws.id}});
  // Built from the same inputs the method should use, the workspace's path and stack and the
  // core's language, so the comparison covers content and order.
  std::vector<SkillInfo> expected =
      skills::catalog(g.ws.path, SkillStore(g.core.skills()), g.ws.stack, g.core.language());
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i], json::to_generic(expected[i].to_json())) << i;
  // The comparison alone would also pass if both sides left out the two added skills, so they are
  // looked up by id.
  std::vector<std::string> ids;
  for (const Json& r : rows) ids.push_back(r["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "maison"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "partage"), ids.end());
  EXPECT_EQ(g.failure("skills.list", {{"workspaceId", "nope"}}),
            error(-32002, "workspace inconnu"));
}

// A change from a client reaches the skills server: publish, an unchanged publish and a
// rollback each make one run; a refused change makes none.
TEST(SkillMethods, ChangesAreSharedWithTheSkillsServer) {
  Skills g;
  test::SkillsServerStandIn server;
  // Each run logs one line when it is done, which makes the number of captured lines a count of
  // finished runs.
  test::LogCapture logs("pelko_core::skills_sync");
  g.core.set_skills_server(SkillsServer{server.url(), server.token()});
  // No waiting time before a run, so the test need not sit through the delay.
  g.core.inner().skills_sync_delay = std::chrono::milliseconds(0);
  // Waiting after each change keeps the runs apart, so that the requests and log lines below have
  // one possible order.
  auto runs_end = [&](std::size_t n) {
    EXPECT_TRUE(eventually([&] { return logs.lines().size() >= n; })) << n;
  };

  // The refused changes come first: a run started by either would add a request or a log line to
  // the exact lists below.
  g.failure("skills.publish", {{"skill", "Bad"}, {"instructions", "t"}});
  g.failure("skills.rollback", {{"skill", "x"}, {"version", 3}});
  g.result("skills.publish", {{"skill", "x"}, {"instructions", "one"}});
  runs_end(1);
  // A run first asks what the server has, then sends the missing version, and only then names it
  // current.
  EXPECT_EQ(server.request_lines(),
            (Lines{"GET /v2/skills", "PUT /v2/skills/x/1", "PUT /v2/skills/x/current"}));

  // An unchanged publish still makes a run, but it finds nothing to send: one GET and the second
  // log line.
  g.result("skills.publish", {{"skill", "x"}, {"instructions", "one"}});
  runs_end(2);
  g.result("skills.publish", {{"skill", "x"}, {"instructions", "two"}});
  runs_end(3);
  g.result("skills.rollback", {{"skill", "x"}, {"version", 1}});
  runs_end(4);
  EXPECT_EQ(logs.lines(), (Lines{"INFO skills sync: envoyé x v1", "INFO skills sync: à jour",
                                 "INFO skills sync: envoyé x v2, x → v2",
                                 "INFO skills sync: envoyé x → v1"}));
  Lines lines = server.request_lines();
  // Past the first run's three requests come a lone GET for the unchanged publish, then GET and
  // two PUTs for version 2, then GET and one PUT for the rollback. The server already holds the
  // text of version 1, so only the current mark is sent.
  EXPECT_EQ(Lines(lines.begin() + 3, lines.end()),
            (Lines{"GET /v2/skills", "GET /v2/skills", "PUT /v2/skills/x/2",
                   "PUT /v2/skills/x/current", "GET /v2/skills", "PUT /v2/skills/x/current"}));
}

}  // namespace
}  // namespace pelko
