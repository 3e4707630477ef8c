// The methods that read a workspace and store uploads, over a temporary project: what they
// answer, and which code and text each refusal gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/memory.hpp"
#include "core/portrait.hpp"
#include "support/rpc_gate.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::error;

// The constructor swaps in a trusted session before any call. of_ws takes its parameters by value
// and adds the id of the gate's workspace, so a test writes only what is particular to it.
struct Reading : test::Gate {
  Reading() { session = server::Session::trusted("Desktop"); }
  Json of_ws(Json more = Json::object()) {
    more["workspaceId"] = ws.id;
    return more;
  }
};

TEST(WorkspaceViews, AnUnknownWorkspaceIsTheTablesOwnRefusal) {
  Reading g;
  // One set of parameters serves all four methods, so it also carries the name and data an upload
  // needs. Empty data decodes to no bytes, which lets file.upload get as far as looking up the
  // workspace.
  for (const char* method : {"team.portraits", "memory.get", "point.get", "file.upload"}) {
    Json p = {{"workspaceId", "nope"}, {"name", "a.txt"}, {"data", ""}};
    EXPECT_EQ(g.call(method, p)["error"], error(-32002, "workspace inconnu")) << method;
    EXPECT_EQ(g.call(method, {{"since", 1}})["error"],
              error(-32602, "missing field `workspaceId`"))
        << method;
  }
}

TEST(WorkspaceViews, PortraitsOfEveryMember) {
  Reading g;
  Json portraits = g.result("team.portraits", g.of_ws());
  // The loop below checks only the members it expects; comparing the sizes first catches a surplus
  // portrait.
  ASSERT_EQ(portraits.size(), g.ws.team.size());
  for (const auto& [id, svg] : portrait::team(g.ws.team)) {
    EXPECT_EQ(portraits[id], svg) << id;
    EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 20);
  }
}

TEST(WorkspaceViews, MemoryHasEveryDecisionAndTheTenNewestReports) {
  Reading g;
  // With nothing recorded, both keys are still there with empty arrays.
  EXPECT_EQ(g.result("memory.get", g.of_ws()),
            (Json{{"decisions", Json::array()}, {"reports", Json::array()}}));

  Memory memory = g.ws.memory();
  memory.record_decision("Go", "speed");
  memory.record_decision("SQLite", "no server");
  // Eleven reports are one more than the view holds: r11 to r02 remain and r01 drops out.
  for (int i = 1; i <= 11; ++i) memory.write_report(fmt::format("r{:02}", i), "done");
  Json view = g.result("memory.get", g.of_ws());
  ASSERT_EQ(view["decisions"].size(), 2u);
  // The decision recorded last comes first. Only the end is compared, because the entry begins
  // with text that the test does not fix.
  EXPECT_TRUE(view["decisions"][0].get<std::string>().ends_with("SQLite (why: no server)"))
      << view["decisions"];
  ASSERT_EQ(view["reports"].size(), 10u);
  EXPECT_EQ(view["reports"][0]["title"], "r11");
  EXPECT_EQ(view["reports"][9]["title"], "r02");
  EXPECT_EQ(view["reports"][0]["content"], "done");
}

TEST(WorkspaceViews, TheBoardListsWhatChangedSinceTheLastVisitOnlyWhenAsked) {
  Reading g;
  g.core.plan(g.ws.id, "Écran de connexion", "Un formulaire.", std::string("ui"), 30u);
  Json board = g.result("point.get", g.of_ws());
  EXPECT_FALSE(board.contains("sinceLastVisit"));
  ASSERT_EQ(board["todo"].size(), 1u);
  EXPECT_EQ(board["todo"][0]["title"], "Écran de connexion");
  // A null "since" is no "since".
  EXPECT_EQ(g.result("point.get", g.of_ws({{"since", nullptr}})), board);

  // The bound is strict. With since at 0 the entry is listed; with since equal to its own
  // updatedAt it is not.
  std::uint64_t changed = board["recent"][0]["updatedAt"];
  Json all = g.result("point.get", g.of_ws({{"since", 0}}));
  EXPECT_EQ(all["sinceLastVisit"], board["recent"]);
  EXPECT_EQ(g.result("point.get", g.of_ws({{"since", changed}}))["sinceLastVisit"],
            Json::array());
  // Without the added key the answer must equal the plain board, so "since" changes nothing else.
  all.erase("sinceLastVisit");
  EXPECT_EQ(all, board);
}

TEST(Upload, TheDataIsDecodedBeforeTheWorkspaceIsLookedUp) {
  Reading g;
  // Symbols are reported by byte value and offset: in "ab!=" the "!" is 33 at offset 2. "QR==" is
  // refused because R stands for 17, binary 010001, and its low four bits would be lost in the
  // single decoded byte.
  struct Case {
    const char* data;
    const char* message;
  } cases[] = {
      {"abc", "Invalid padding"},
      {"ab!=", "Invalid symbol 33, offset 2."},
      {"QUJD\nRA==", "Invalid symbol 10, offset 4."},
      {"a===", "Invalid input length: 1"},
      {"QR==", "Invalid last symbol 82, offset 1."},
  };
  // Each text is tried with a real and an unknown id. Were the lookup first, "nope" would give
  // -32002 instead.
  for (const auto& c : cases)
    for (const std::string& id : {g.ws.id, std::string("nope")})
      EXPECT_EQ(g.call("file.upload",
                       {{"workspaceId", id}, {"name", "a.txt"}, {"data", c.data}})["error"],
                error(-32602, c.message))
          << c.data << " in " << id;
  EXPECT_FALSE(fs::exists(g.ws.path / ".pelko/inbox"));
}

TEST(Upload, TheBytesAreStoredInTheInbox) {
  Reading g;
  // The expected bytes need an explicit length where they begin with a zero byte, at which a plain
  // literal would end.
  struct Case {
    const char* data;
    std::string bytes;
  } cases[] = {{"", ""}, {"AP8=", std::string("\0\xff", 2)}, {"QUJD", "ABC"}};
  for (const auto& c : cases) {
    // The folder part of the name is dropped: "notes/plan.bin" ends as "-plan.bin" directly in the
    // inbox.
    Json stored = g.result("file.upload", g.of_ws({{"name", "notes/plan.bin"}, {"data", c.data}}));
    std::string path = stored["path"];
    EXPECT_TRUE(path.starts_with(".pelko/inbox/")) << path;
    EXPECT_TRUE(path.ends_with("-plan.bin")) << path;
    EXPECT_EQ(test::read_text(g.ws.path / path), c.bytes) << c.data;
  }

  // A store that cannot be written is a failure of the service.
  fs::remove_all(g.ws.path / ".pelko/inbox");
  // A plain file now bears the folder's name, so nothing can be created below it.
  test::write_text(g.ws.path / ".pelko/inbox", "in the way");
  EXPECT_EQ(g.call("file.upload", g.of_ws({{"name", "a.txt"}, {"data", ""}}))["error"]["code"],
            -32603);
}

TEST(Upload, ALongNameIsShortenedToWhatTheFileSystemTakes) {
  Reading g;
  std::string accented;
  // Each "é" is two bytes in UTF-8, so the name is 400 bytes before its extension.
  for (int i = 0; i < 200; ++i) accented += "é";
  for (int copy = 0; copy < 2; ++copy) {  // the second one of the same millisecond too
    Json stored = g.result("file.upload", g.of_ws({{"name", accented + ".png"}, {"data", "QUJD"}}));
    std::string path = stored["path"];
    std::string file = fs::path(path).filename().string();
    EXPECT_LE(file.size(), 255u) << file;
    // The cut falls between characters, not inside one, and the extension survives.
    EXPECT_TRUE(file.ends_with("éé.png")) << file;
    EXPECT_EQ(test::read_text(g.ws.path / path), "ABC");
  }
}

TEST(Upload, AProjectWhoseFolderIsGoneIsNotMadeAgain) {
  Reading g;
  fs::rename(g.ws.path, g.root / "moved");
  // The flag is set directly, so the test does not depend on anything noticing the move.
  g.core.state()->workspace(g.ws.id)->available = false;
  EXPECT_EQ(g.call("file.upload", g.of_ws({{"name", "a.txt"}, {"data", ""}}))["error"],
            error(-32603, "le dossier de " + g.ws.name + " est introuvable"));
  EXPECT_FALSE(fs::exists(g.ws.path));
}

}  // namespace
}  // namespace pelko
