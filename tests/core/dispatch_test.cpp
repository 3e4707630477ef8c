/*
 * Checks how a chat message is routed: a stop phrase becomes a Stop for the whole team, one
 * addressed to "@member" a Stop for that member, and other text is trimmed and forwarded to
 * "chef". The tables mark the edges of the accepted phrases.
 */
#include "core/dispatch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace pelko;
using dispatch::Forward;
using dispatch::Route;
using dispatch::Stop;

namespace {

Agent member(std::string id, std::string name) {
  Agent a;
  a.id = std::move(id);
  a.name = std::move(name);
  return a;
}

// The last member's name, "dev-2", is also Alice's id, so a lookup has to choose between them.
const std::vector<Agent> kTeam = {member("chef", "Claire"), member("dev-1", "bob"),
                                  member("dev-2", "Alice"), member("dev-3", "émile"),
                                  member("dev-4", "Jean Paul"), member("dev-5", "dev-2")};

Route forward(std::string text) { return Forward{"chef", std::move(text)}; }

}  // namespace

TEST(Route, StopPhrasesForEveryone) {
  // After a comma or a free-standing dash other words may follow, and case is ignored, even in
  // "ARRÊTEZ".
  const char* stops[] = {
      "Stop!",      "STOP.",           "stop,",           "  stop  ",      "stop .!.",
      "Arrête tout", "arrête, s'il te plaît", "stop - maintenant", "stop -- maintenant",
      "pause, vous", "ANNULE TOUT",   "ARRÊTEZ",         "arrete",        "interromps tout de suite",
      "stoppe, on change de plan", "stop ce que vous faites", "Stop tout le monde!",
      "stop,- toi -,", "stop \t",
  };
  for (const char* text : stops) EXPECT_EQ(dispatch::route(text, kTeam), Route(Stop{})) << text;
}

TEST(Route, EverythingElseGoesToTheProjectManagerTrimmed) {
  // Near misses: "@bob,stop" has no blank before the phrase, and "@ÉMILE" does not match "émile",
  // although "@BOB" matches "bob".
  const char* messages[] = {
      "stop?", "stop the build", "stop stop", "stop tout le  monde", "Stop! maintenant",
      "on arrête", "stop\tmaintenant", "arretez", "stop on arrete", "stop s'il te plait",
      "stop s’il te plaît", "stopper", "", "Peux-tu ajouter un test ?", "@bob", "@nobody stop",
      "@bob,stop", "@Jean Paul stop", "@ÉMILE stop", "@ stop",
  };
  for (const char* text : messages)
    EXPECT_EQ(dispatch::route(text, kTeam), forward(text)) << text;
  EXPECT_EQ(dispatch::route(" \t@bob  \n", kTeam), forward("@bob"));
  EXPECT_EQ(dispatch::route("\u00a0ajoute un test\u3000", kTeam), forward("ajoute un test"));
  // Nobody matches in an empty team, yet the target is still "chef", so it does not come from the
  // list.
  EXPECT_EQ(dispatch::route("@bob stop", {}), forward("@bob stop"));
}

TEST(Route, AddressedStops) {
  struct Case {
    const char* text;
    const char* id;
  };
  // Punctuation after the name is skipped, and a tab separates as well as a blank.
  const Case cases[] = {
      {"@bob stop", "dev-1"},
      {"@BOB: arrête", "dev-1"},
      {"@bob,:, pause vous", "dev-1"},
      {"@Bob\tstop", "dev-1"},
      {"@émile stop", "dev-3"},
      {"@dev-1 stop", "dev-1"},
      {"@dev-2 pause", "dev-2"},  // Alice's id comes before the member named dev-2
      {"@claire stop!", "chef"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dispatch::route(c.text, kTeam), Route(Stop{c.id})) << c.text;
}
