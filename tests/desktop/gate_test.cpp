/*
 * Sends named calls through dispatch, which consults the permissions, then the built-in and
 * command tables, and reports through a Responder that fills an Answer. The cases fix which
 * refusal text comes back, and that a request is answered once even when its handler throws. The
 * Bridge tests cover the layer that talks to the page: reading a keyed request, recognising the
 * application's own origin, building scripts and replies, and tracking listeners per event.
 */
#include "desktop/gate.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "desktop/bridge.hpp"

using namespace pelko;

namespace {

// The count tells a refusal from no answer at all, since both leave ok false, and reveals a second
// answer.
struct Answer {
  bool ok = false;
  std::string text;
  int count = 0;
};

// The Responder holds a reference to the Answer, which must therefore outlive it and its copies.
Responder recording(Answer& a) {
  return Responder([&a](bool ok, std::string text) {
    a.ok = ok;
    a.text = std::move(text);
    ++a.count;
  });
}

// The page permissions, one built-in and one application command that echo their call.
struct Tables {
  Permissions permissions = page_permissions();
  CommandTable builtins, commands;
  std::vector<std::string> ran;
  // The handlers capture this, so a Tables object must stay where it was built: a copy's handlers
  // would still record into the first object's ran.
  Tables() {
    for (const char* name : {"plugin:events|listen", "plugin:windows|set_title"})
      builtins.add(name, [this, name](const Json& args, Responder r) {
        ran.push_back(name);
        r.resolve(args);
      });
    commands.add("get_state", [this](const Json&, Responder r) {
      ran.push_back("get_state");
      r.resolve(Json{{"version", "2.0.0"}});
    });
  }
  // Returning the local Answer works because these handlers answer before dispatch returns. A
  // handler that kept its Responder for later would write to an Answer that no longer exists.
  Answer call(std::string_view name, Requester who = {"main", true}) {
    Answer a;
    dispatch(permissions, builtins, commands, name, Json{{"x", 1}}, who, recording(a));
    return a;
  }
};

}  // namespace

TEST(Gate, BuiltInsOnlyForTheMainWindowAndLocalContent) {
  // The text tells which check refused. plugin:windows|close has no handler here either, yet it
  // gets the ACL text and not "not found", so permission is checked before the lookup. Command
  // names are matched exactly, with case and trailing blank.
  struct Case {
    const char* name;
    Requester who;
    bool ok;
    const char* text;
  } cases[] = {
      {"plugin:windows|set_title", {"main", true}, true, R"({"x":1})"},
      {"plugin:events|listen", {"main", true}, true, R"({"x":1})"},
      {"plugin:windows|set_title", {"other", true}, false,
       "Command plugin:windows|set_title not allowed by ACL"},
      {"plugin:windows|set_title", {"main", false}, false,
       "Command plugin:windows|set_title not allowed by ACL"},
      {"plugin:updater|check", {"main", true}, false, "Command plugin:updater|check not allowed by ACL"},
      {"plugin:windows|close", {"main", true}, false, "Command plugin:windows|close not allowed by ACL"},
      {"plugin:file-dialog|save", {"main", true}, false, "Command plugin:file-dialog|save not allowed by ACL"},
      // Allowed, yet no handler: nothing knows it.
      {"plugin:events|unlisten", {"main", true}, false, "Command plugin:events|unlisten not found"},
      {"get_state", {"main", true}, true, R"({"version":"2.0.0"})"},
      {"get_state", {"other", false}, true, R"({"version":"2.0.0"})"},  // commands need no entry
      {"nope", {"main", true}, false, "Command nope not found"},
      {"Get_State", {"main", true}, false, "Command Get_State not found"},
      {"get_state ", {"main", true}, false, "Command get_state  not found"},
      {"rpc", {"main", true}, false, "Command rpc not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh tables for each case, so that ran holds the handlers of this one call.
    Tables t;
    Answer a = t.call(c.name, c.who);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(t.ran.size(), c.ok ? 1u : 0u) << "a refused request runs nothing";
  }
}

TEST(Gate, AFailingHandlerRejectsWithItsErrorText) {
  Tables t;
  // Thrown before any answer, so dispatch must reject for the handler. The inner Error is the
  // cause, and its text follows the outer one after a colon.
  t.commands.add("add_workspace", [](const Json&, Responder) {
    throw Error("workspace inconnu", Error("dossier introuvable : p"));
  });
  // Here the answer is already out when the exception comes: the result stands and the error adds
  // no second answer.
  t.commands.add("answered", [](const Json&, Responder r) {
    r.resolve(Json(1));
    throw Error("after the answer");
  });
  Answer failed = t.call("add_workspace");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "workspace inconnu: dossier introuvable : p");
  Answer answered = t.call("answered");
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(answered.count, 1);
}

TEST(Gate, PagePermissions) {
  Permissions p = page_permissions();
  std::vector<std::string> names;
  for (const auto& e : p.allowed) {
    names.push_back(e.operation);
    EXPECT_EQ(e.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(e.local_only);
  }
  // The order counts in this comparison as well, and a permission added to the page has to be
  // added here.
  EXPECT_EQ(names, (std::vector<std::string>{"plugin:events|listen", "plugin:events|unlisten",
                                             "plugin:windows|set_title", "plugin:file-dialog|open"}));
  EXPECT_FALSE(p.app_acl);
}

TEST(Responder, AnswersOnce) {
  Answer a;
  Responder r = recording(a);
  // Copies share one answered state: the reject through r silences the later resolve through copy,
  // and copy reports itself answered.
  Responder copy = r;
  r.reject("first");
  copy.resolve(Json(1));
  r.resolve_text("2");
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "first");
  EXPECT_TRUE(copy.answered());

  Answer ordered;
  // With sorted keys serverName would come before version, so the expected text shows that
  // insertion order survives.
  OrderedJson record = OrderedJson::object();
  record["version"] = "2.0.0";
  record["serverName"] = "PC";
  recording(ordered).resolve(record);
  EXPECT_EQ(ordered.text, R"({"version":"2.0.0","serverName":"PC"})") << "declared order kept";
}

TEST(Bridge, RequestsNeedTheKeyAndAWellFormedMessage) {
  const std::string key = "k3y";
  // The key must match in case and length, so k3Y and k3 fail. cmd has to be a string and args an
  // object that is present: null or a missing member is not read as empty. Unknown members such as
  // extra are ignored, and text that is not JSON yields no request instead of an exception.
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"key":"k3y","cmd":"nope","args":{}})", true},
      {R"({"key":"k3y","cmd":"set","args":{"a":[1]},"extra":1})", true},
      {R"({"key":"k3Y","cmd":"nope","args":{}})", false},
      {R"({"key":"k3","cmd":"nope","args":{}})", false},
      {R"({"key":"","cmd":"nope","args":{}})", false},
      {R"({"cmd":"nope","args":{}})", false},
      {R"({"key":"k3y","args":{}})", false},
      {R"({"key":"k3y","cmd":5,"args":{}})", false},
      {R"({"key":"k3y","cmd":"nope"})", false},
      {R"({"key":"k3y","cmd":"nope","args":[]})", false},
      {R"({"key":"k3y","cmd":"nope","args":null})", false},
      {R"(["k3y","nope",{}])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = bridge::read_request(c.text, key);
    EXPECT_EQ(r.has_value(), c.accepted) << c.text;
  }
  auto r = bridge::read_request(R"({"key":"k3y","cmd":"set","args":{"a":[1]}})", key);
  EXPECT_EQ(r->command, "set");
  // The inner braces make a one-element array, so this equals {"a":[1]}.
  EXPECT_EQ(r->args, (Json{{"a", {1}}}));
  // Both keys are empty and would compare equal, so this needs a rule of its own.
  EXPECT_FALSE(bridge::read_request(R"({"key":"","cmd":"x","args":{}})", "").has_value())
      << "an empty key never matches";
}

TEST(Bridge, AppOrigin) {
  for (const char* uri : {"pelko-app://localhost/", "pelko-app://localhost/index.html",
                          "pelko-app://localhost/preview/index.html?x=1"})
    EXPECT_TRUE(bridge::on_app_origin(uri)) << uri;
  // The slash after the host is part of the match. Without it, localhost.evil would pass as a
  // longer text with the same beginning.
  for (const char* uri : {"pelko-app://localhost", "pelko-app://localhost.evil/", "pelko-app://other/",
                          "bgui://localhost/w%2F1", "file:///tmp/a.html", "http://127.0.0.1:8000/",
                          "about:blank", ""})
    EXPECT_FALSE(bridge::on_app_origin(uri)) << uri;
}

TEST(Bridge, KeyAndScripts) {
  std::string a = bridge::new_key(), b = bridge::new_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  std::string page = bridge::page_script(a);
  // The key stands in the script as a quoted literal, and the next check shows that no placeholder
  // remains.
  EXPECT_NE(page.find("const key = \"" + a + "\";"), std::string::npos);
  EXPECT_EQ(page.find("__KEY__"), std::string::npos);
  EXPECT_NE(bridge::relay_script().find("webkit.messageHandlers.pelko"), std::string::npos);
  // A result is inserted as it is and so must already be JSON, while an error is plain text that
  // gets quoted and escaped.
  EXPECT_EQ(bridge::result_reply(R"({"a":1})"), R"({"result":{"a":1}})");
  EXPECT_EQ(bridge::error_reply("Command \"x\" not found"), R"({"error":"Command \"x\" not found"})");
}

TEST(Bridge, ListenersPerEvent) {
  // An event counts as listened to until its last listener id is gone: removing 1 leaves 2.
  // Removing an unknown id or event changes nothing, and clear drops the listeners of all events.
  bridge::Listeners l;
  EXPECT_FALSE(l.listening("pelko://notice"));
  l.listen("pelko://notice", 1);
  l.listen("pelko://notice", 2);
  l.listen("pelko://update", 3);
  l.unlisten("pelko://notice", 1);
  EXPECT_TRUE(l.listening("pelko://notice"));
  l.unlisten("pelko://notice", 2);
  l.unlisten("pelko://notice", 9);
  l.unlisten("unknown", 1);
  EXPECT_FALSE(l.listening("pelko://notice"));
  EXPECT_TRUE(l.listening("pelko://update"));
  l.clear();
  EXPECT_FALSE(l.listening("pelko://update"));
}
