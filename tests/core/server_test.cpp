// The request gate and the first methods of the table, in-process: what a client's text gets
// back, and what it does to its session.
#include "core/server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "support/rpc_gate.hpp"

namespace pelko::server {
namespace {

using test::eventually;

// Every name of the method table, those that come later included.
const char* const kTableNames[] = {
    "session.hello",   "accounts.list",   "team.get",        "team.portraits",
    "memory.get",      "point.get",       "file.upload",     "approval.answer",
    "pc.rename",       "workspace.rename", "preferences.setLanguage", "skills.list",
    "skills.publish",  "skills.versions", "skills.rollback", "ui.get",
    "ui.state",        "ui.versions",     "ui.restore",      "ui.bridge",
    "ui.fetch",        "local.set",       "local.complete",  "chat.send",
    "chef.ask",        "chat.reset",      "agent.interrupt", "agent.hire",
    "agent.update",    "agent.remove",    "workspace.setPolicy",
};

using test::error;
using test::Gate;

// The login check comes before the table lookup and before the parameters are read. A known method
// with empty parameters and the unknown "no.such" therefore get the same -32001, and a stranger
// cannot learn which names exist.
TEST(Gate, BeforeLoginOnlyPingAndTheAuthMethodsAreOpen) {
  Gate g;
  EXPECT_EQ(g.send(R"({"id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":"pong"})");
  for (const char* name : kTableNames)
    EXPECT_EQ(g.call(name, Json::object())["error"], error(-32001, "authentification requise"))
        << name;
  EXPECT_EQ(g.call("no.such")["error"], error(-32001, "authentification requise"));
  // Refusals come back as the reply only; nothing was put in the outgoing queue.
  EXPECT_TRUE(g.queued().empty());
}

TEST(Gate, UnreadableTextsGetAParseErrorWithANullId) {
  Gate g;
  // In order: a key given twice, no method, no text at all, characters after the end, and an array
  // holding an object where the id should be. Even a readable id such as 7 is not echoed, because
  // the request as a whole could not be read.
  for (const char* text : {R"({"id":7,"method":"ping","method":"ping"})", R"({"id":1})", "",
                           R"({"id":3,"method":"ping"} x)", "[{\"method\":\"ping\"}]"}) {
    Json reply = Json::parse(g.send(text));
    EXPECT_EQ(reply["id"], nullptr) << text;
    EXPECT_EQ(reply["error"]["code"], -32700) << text;
  }
  // A request may also be written by position, id first and then method, so an array as such is no
  // parse error.
  EXPECT_EQ(g.send(R"([5,"ping"])"), R"({"id":5,"jsonrpc":"2.0","result":"pong"})");
}

TEST(Gate, ErrorsQuoteALongInputAsAnExcerpt) {
  Gate g;
  g.session = Session::trusted("Desktop");
  std::string letters;
  // Each "é" takes two bytes, so the text is 10000 bytes long.
  for (int i = 0; i < 5000; ++i) letters += "é";
  // The limit is counted in bytes: 200 bytes are 100 whole letters, followed by the ellipsis.
  const std::string excerpt = letters.substr(0, 200) + "…";
  // The letters stay as they are and two quotes are added, 10002 bytes, which is also the column
  // the first case expects.
  const std::string string_value = Json(letters).dump();
  struct Case {
    std::string text;
    Json error;
  } cases[] = {
      {string_value, error(-32700, "invalid type: string \"" + excerpt +
                                      "\", expected struct Request at line 1 column " +
                                      std::to_string(string_value.size()))},
      {R"({"id":1,"method":"session.hello","params":)" + string_value + "}",
       error(-32602, "invalid type: string \"" + excerpt + "\", expected struct HelloParams")},
      {Json{{"id", 1}, {"method", letters}}.dump(),
       error(-32601, "méthode inconnue : " + excerpt)},
  };
  for (const auto& c : cases) EXPECT_EQ(Json::parse(g.send(c.text))["error"], c.error);

  // The reader's own description quotes what it read last.
  const std::string digits(500, '1');
  // A raw control byte inside a string stops the reader in the first text. Its quote begins with
  // the opening quotation mark, so 198 bytes of letters fit: 1 + 198 = 199, and one more two-byte
  // letter would pass 200. For the number the excerpt ends after 100 digits.
  const std::pair<std::string, std::string> unreadable[] = {
      {R"({"id":1,"method":")" + letters + "\x01\"}",
       "last read: '\"" + letters.substr(0, 198) + "…'"},
      {R"({"id":1,"method":"ping","params":[)" + digits + "e99999]}",
       "number overflow parsing '" + digits.substr(0, 100) + "…'"},
  };
  for (const auto& [text, quoted] : unreadable) {
    std::string message = Json::parse(g.send(text))["error"]["message"];
    // The bound covers the whole message, so the long input cannot come back by another route than
    // the quoted part.
    EXPECT_LT(message.size(), 400u) << message.substr(0, 400);
    EXPECT_NE(message.find(quoted), std::string::npos) << message.substr(0, 400);
  }
}

TEST(Gate, RequestsWithoutIdRunButGetNoReply) {
  Gate g;
  EXPECT_EQ(g.send(R"({"method":"ping"})"), "no reply");
  // A null id counts as no id, so even the refusal is kept back.
  EXPECT_EQ(g.send(R"({"id":null,"method":"accounts.list"})"), "no reply");  // fails unseen
  std::string pairing = Json{{"method", "auth.pair"},
                             {"params", {{"token", g.token()}, {"deviceName", "x"}}}}
                            .dump();
  EXPECT_EQ(g.send(pairing), "no reply");
  ASSERT_TRUE(g.session.device);  // paired all the same
  // Only null and a missing id silence the reply. Values such as 0 and false, and even an array,
  // are ids like any other and come back unchanged.
  for (const char* id : {"0", "false", "\"\"", "\"abc\"", "[1]"})
    EXPECT_EQ(Json::parse(g.send(std::string(R"({"method":"ping","id":)") + id + "}"))["id"],
              Json::parse(id));
}

// The session's device changes only when a pairing or login succeeds; a failed attempt leaves the
// one it had. The test goes from no device to the first, keeps it through a bad login, moves to
// the second and logs back in as the first.
TEST(Gate, PairingAndLoginSetTheSessionsDevice) {
  Gate g;
  EXPECT_EQ(g.call("auth.pair")["error"]["code"], -32602);  // no params
  EXPECT_EQ(g.call("auth.pair", {{"token", "x"}, {"deviceName", "n"}})["error"],
            error(-32001, "QR code expiré ou invalide"));
  EXPECT_FALSE(g.session.device);

  // Kept because a pairing uses up its token: the same one is refused further down.
  std::string old_token = g.token();
  Json first = g.pair("Premier");
  std::string server_name = g.core.server_name();
  EXPECT_EQ(first["serverName"], server_name);
  EXPECT_EQ((std::pair{first["appVersion"], first["protocolVersion"]}),
            (std::pair{Json("2.0.0"), Json(1)}));
  EXPECT_EQ(g.session.device->id, first["deviceId"]);
  EXPECT_EQ(g.session.device->name, "Premier");
  EXPECT_TRUE(g.result("accounts.list").contains("workspaces"));  // no login needed
  EXPECT_EQ(g.call("auth.pair", {{"token", old_token}, {"deviceName", "n"}})["error"]["code"],
            -32001);

  Json bad = {{"deviceId", first["deviceId"]}, {"deviceToken", "0"}};
  EXPECT_EQ(g.call("auth.login", bad)["error"], error(-32001, "appareil inconnu ou révoqué"));
  EXPECT_EQ(g.session.device->id, first["deviceId"]);  // kept

  // Pairing again on a session that already has a device switches it to the new one.
  Json second = g.pair("Second");
  EXPECT_EQ(g.session.device->id, second["deviceId"]);
  Json login = {{"deviceId", first["deviceId"]}, {"deviceToken", first["deviceToken"]}};
  // A login answers without device id or token, which the client already has; only a pairing hands
  // them out.
  EXPECT_EQ(g.result("auth.login", login),
            (Json{{"appVersion", "2.0.0"}, {"protocolVersion", 1}, {"serverName", server_name}}));
  EXPECT_EQ(g.session.device->id, first["deviceId"]);
}

TEST(Gate, AFailedSaveTellsTheClientWhy) {
  Gate g;
  const std::string config = (g.root / "config").string();
  // A directory at the file's path makes the save fail, and it does so for any user, which taking
  // away write permission would not do for root.
  std::filesystem::create_directories(g.root / "config" / "devices.json" / "in the way");
  Json reply = g.call("auth.pair", {{"token", g.token()}, {"deviceName", "n"}});
  EXPECT_EQ(reply["error"], error(-32603, config + "/devices.json: Is a directory"));
  // The pairing counts only once it is saved, so the session stays without a device.
  EXPECT_FALSE(g.session.device);

  // The failed pairing left no login, and pc.rename needs one to get as far as its save.
  g.session = Session::trusted("Desktop");
  // The registry already exists as a file, which would stop the directory from being created.
  std::filesystem::remove(g.root / "config" / "registry.json");
  std::filesystem::create_directories(g.root / "config" / "registry.json" / "in the way");
  EXPECT_EQ(g.call("pc.rename", {{"name", "Atelier"}})["error"],
            error(-32603, config + "/registry.json: Is a directory"));
}

// A second client of the gate's core: its own session and outgoing queue (kept open, as a
// connection keeps it).
struct Client {
  explicit Client(test::Gate& gate) : gate(gate) {}
  test::Gate& gate;
  Session session;
  async::Channel<std::string> queue;
  // Declared after the queue it comes from, since members are initialised in that order. It keeps
  // the queue open between calls, when the sender passed to each call is gone.
  Outbox held = queue.sender();

  // Runs the request to its end on the gate's io and parses the reply. A missing reply becomes a
  // JSON null, on which contains("result") is false.
  Json call(const std::string& method, const Json& params) {
    Json request = {{"id", 1}, {"method", method}, {"params", params}};
    auto handling = handle_text(gate.core, session, queue.sender(), request.dump());
    return Json::parse(test::run_on(gate.io, std::move(handling)).value_or("null"));
  }
  // Empties the queue while counting, so a second call counts only what came since.
  std::size_t queued() {
    std::size_t n = 0;
    while (queue.try_recv()) ++n;
    return n;
  }
};

TEST(Gate, ARevokedDeviceHearsNothingMoreAndLosesItsSessionAtItsNextRequest) {
  Gate g;
  // Keeps the gate's queue open over several calls, as a connection would.
  Outbox held = g.queue.sender();
  Json paired = g.pair();
  g.result("session.hello", Json::object());
  ASSERT_TRUE(g.session.forwarder);
  // A copy of the handle, to watch the task after the session has let go of it.
  async::TaskHandle forwarder = *g.session.forwarder;
  // The same device on a second connection, and another device that stays.
  Json login = {{"deviceId", paired["deviceId"]}, {"deviceToken", paired["deviceToken"]}};
  Client same(g), other(g);
  ASSERT_TRUE(same.call("auth.login", login).contains("result"));
  ASSERT_TRUE(same.call("session.hello", Json::object()).contains("result"));
  ASSERT_TRUE(other.call("auth.pair", {{"token", g.token()}, {"deviceName", "o"}})
                  .contains("result"));
  ASSERT_TRUE(other.call("session.hello", Json::object()).contains("result"));
  // Counted with three forwarders listening: two for the device to be revoked and one for the
  // other.
  std::size_t listening = g.core.inner().notices.receiver_count();

  // Both sessions of the device only listen: the revocation alone stops their notices.
  ASSERT_TRUE(g.core.revoke_device(paired["deviceId"]));
  EXPECT_TRUE(eventually([&] { return forwarder.finished(); }));
  auto& notices = g.core.inner().notices;
  // Two receivers leave, one for each session of the revoked device, while the other device's
  // stays.
  EXPECT_TRUE(eventually([&] { return notices.receiver_count() == listening - 2; }));
  // Notices queued before the revocation are thrown away, so whatever is found later was sent
  // after it.
  g.queued();
  same.queued();
  g.core.system_message(g.ws.id, "après la révocation");
  std::size_t heard = 0;
  // The other device hearing the message shows that it was delivered, which gives the empty queues
  // below their meaning. The count is summed because each poll empties the queue.
  EXPECT_TRUE(eventually([&] { return (heard += other.queued()) > 0; }));
  EXPECT_TRUE(g.queued().empty());
  EXPECT_EQ(same.queued(), 0u);

  // The session still holds its device until it sends something; this request is what finds the
  // device gone and clears the session.
  EXPECT_EQ(g.call("accounts.list")["error"], error(-32001, "authentification requise"));
  EXPECT_FALSE(g.session.device);
  EXPECT_FALSE(g.session.forwarder);
  EXPECT_EQ(same.call("accounts.list", nullptr)["error"],
            error(-32001, "authentification requise"));
  // Without a login the session is back to the open methods, and ping still answers.
  EXPECT_EQ(g.result("ping"), "pong");
  EXPECT_TRUE(other.call("accounts.list", nullptr).contains("result"));
  // Closing stops the forwarders before the clients' queues go out of scope.
  other.session.close();
  same.session.close();

  // A trusted session has no listed device to lose.
  g.session = Session::trusted("Desktop");
  EXPECT_TRUE(g.result("accounts.list").contains("workspaces"));
}

TEST(Session, TrustedSessionsNeedNoLogin) {
  struct Case {
    const char* name;
    const char* id;
  } cases[] = {
      {"Desktop", "client-desktop"},
      {"via serveur", "client-via serveur"},
      {"ÉLODIE", "client-élodie"},
  };
  for (const auto& c : cases) {
    Session s = Session::trusted(c.name);
    ASSERT_TRUE(s.device);
    EXPECT_EQ(s.device->id, c.id);
    EXPECT_EQ(s.device->name, c.name);
    EXPECT_EQ(s.device->token_hash, "");
    EXPECT_GT(s.device->paired_at, 0u);
    EXPECT_FALSE(s.forwarder);
    EXPECT_FALSE(s.pass);
  }
}

TEST(Session, OneForwarderForAnyNumberOfHellosUntilTheSessionCloses) {
  Gate g;
  g.session = Session::trusted("Desktop");
  // A baseline, because the core may have receivers of its own.
  std::size_t before = g.core.inner().notices.receiver_count();
  Json hello = g.result("session.hello", Json::object());
  for (const char* key : {"serverName", "accounts", "workspaces", "limits", "identities",
                          "preferences", "approvals", "sandbox", "events"})
    EXPECT_TRUE(hello.contains(key)) << key;
  g.result("session.hello", {{"lastEventId", 0}});
  // The second hello found a forwarder already running, so the count rose by one and not two.
  EXPECT_EQ(g.core.inner().notices.receiver_count(), before + 1);

  g.core.system_message(g.ws.id, "une fois");
  // The message arrives through the forwarder at some later moment, so an empty queue means try
  // again. Once it is there it must be alone: a second forwarder would have queued it twice.
  ASSERT_TRUE(eventually([&] {
    std::vector<Json> q = g.queued();
    if (q.empty()) return false;
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]["method"], "event");
    EXPECT_EQ(q[0]["params"]["text"], "une fois");
    return true;
  }));

  // Copied first, since closing the session drops its own handle and the end of the task could no
  // longer be watched.
  async::TaskHandle forwarder = *g.session.forwarder;
  g.session.close();
  EXPECT_FALSE(g.session.device);
  ASSERT_TRUE(eventually([&] { return forwarder.finished(); }));
  // One kept event and one live notice, so both kinds are shown to stop after the close.
  g.core.system_message(g.ws.id, "plus rien");
  g.core.send_live(live::UiUpdated{g.ws.id, 2});
  EXPECT_TRUE(g.queued().empty());
  EXPECT_EQ(g.core.inner().notices.receiver_count(), before);
}

TEST(Session, HelloSendsTheKeptEventsAfterTheLastOneSeenAndMayRenameTheDevice) {
  Gate g;
  g.pair("Téléphone");
  g.core.system_message(g.ws.id, "un");
  g.core.system_message(g.ws.id, "deux");
  std::uint64_t newest = g.core.events_since(0).back().id;

  // One below the newest id asks for what came after "un", which is "deux" alone. With the newest
  // id itself nothing is left to send.
  Json events = g.result("session.hello", {{"lastEventId", newest - 1}})["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["text"], "deux");
  EXPECT_EQ(g.result("session.hello", {{"lastEventId", newest}})["events"], Json::array());

  struct Case {
    // A blank client name is ignored and the paired name stays. Any other is taken as sent, spaces
    // included: "  Pixel " is not trimmed. Each name replaces the one before, for this session
    // only.
    const char* client_name;
    const char* device_name;
  } cases[] = {{" \t ", "Téléphone"}, {"  Pixel ", "  Pixel "}, {"Autre", "Autre"}};
  for (const auto& c : cases) {
    g.result("session.hello", {{"clientName", c.client_name}});
    EXPECT_EQ(g.session.device->name, c.device_name);
  }
  EXPECT_EQ(g.core.state()->devices.devices[0].name, "Téléphone");  // the list keeps its own
  EXPECT_EQ(g.call("session.hello")["error"],
            error(-32602, "invalid type: null, expected struct HelloParams"));
}

TEST(Table, NamesAreMatchedExactly) {
  Gate g;
  g.session = Session::trusted("Desktop");
  // The parameters are those of a valid chat.send, so the capitals in the name are the only reason
  // for the refusal.
  EXPECT_EQ(g.call("Chat.Send", {{"workspaceId", g.ws.id}, {"text", "x"}})["error"],
            error(-32601, "méthode inconnue : Chat.Send"));
  EXPECT_EQ(g.call("team.list", {{"workspaceId", g.ws.id}})["error"],
            error(-32601, "méthode inconnue : team.list"));
  // A method without parameters does not look at them, so even a string in their place changes
  // nothing.
  EXPECT_EQ(g.result("accounts.list", "anything"), g.result("accounts.list"));
}

TEST(Table, TeamOfAWorkspace) {
  Gate g;
  g.session = Session::trusted("Desktop");
  Json team = g.result("team.get", {{"workspaceId", g.ws.id}});
  ASSERT_EQ(team.size(), g.ws.team.size());
  EXPECT_EQ(team[0]["id"], "chef");
  EXPECT_EQ(g.call("team.get", {{"workspaceId", "nope"}})["error"],
            error(-32002, "workspace inconnu"));
  // Keys are matched by exact case as well: "workspaceid" is passed over as an unknown key, and
  // the required one is then missing.
  EXPECT_EQ(g.call("team.get", {{"workspaceid", g.ws.id}})["error"],
            error(-32602, "missing field `workspaceId`"));
}

TEST(Table, ChatSendRecordsTheMessageUnderTheSessionsName) {
  Gate g;
  // The name given at pairing is the one the chat shows as the author.
  g.pair("Mon téléphone");
  Json sent = g.result("chat.send", {{"workspaceId", g.ws.id}, {"text", " Bonjour "}});
  auto chat = g.events<event::ChatMessage>();
  ASSERT_FALSE(chat.empty());
  EXPECT_EQ(chat[0].author_name, "Mon téléphone");
  EXPECT_EQ(chat[0].text, "Bonjour");
  // The answer carries the newest event's id, the same kind of number session.hello takes as
  // lastEventId.
  EXPECT_EQ(sent["eventId"], g.core.events_since(0).back().id);
  auto lines = g.fake.wait_stdin_lines(1, 1);
  ASSERT_EQ(lines.size(), 1u);
  // The agent gets the trimmed text, as the chat does.
  EXPECT_EQ(Json::parse(lines[0])["message"]["content"], "Bonjour");

  Json same = g.result("chef.ask", {{"workspaceId", g.ws.id}, {"text", "Encore"}});
  EXPECT_GT(same["eventId"], sent["eventId"]);
  // The second message, sent by the other method name, joins the first on the same agent's input:
  // two lines in all.
  EXPECT_EQ(g.fake.wait_stdin_lines(1, 2).size(), 2u);
}

TEST(Table, ChatSendRefusalsAndFailures) {
  Gate g;
  g.session = Session::trusted("Desktop");
  std::size_t events = g.core.events_since(0).size();
  // Blank text is refused only because nothing is attached; further down the same kind of text
  // passes with a file.
  EXPECT_EQ(g.call("chat.send", {{"workspaceId", g.ws.id}, {"text", " \n "}})["error"],
            error(-32602, "message vide"));
  EXPECT_EQ(g.call("chat.send", {{"workspaceId", "nope"}, {"text", "x"}})["error"],
            error(-32002, "workspace inconnu : nope"));
  // Both refusals came before anything was recorded.
  EXPECT_EQ(g.core.events_since(0).size(), events);

  // Without the agent CLI the message is still recorded: the failure goes to the chat.
  test::ScopedEnv missing("PELKO_CLAUDE_BIN", (g.root / "no-claude").string());
  Json sent = g.result("chat.send", {{"workspaceId", g.ws.id},
                                     {"text", "  "},
                                     {"attachments", {".pelko/inbox/1-a.png"}}});
  auto chat = g.events<event::ChatMessage>();
  // The user's message comes first, with its text trimmed to nothing and its attachment kept, and
  // the failure follows as a second message. The call itself still succeeds.
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0].text, "");
  EXPECT_EQ(chat[0].attachments, std::vector<std::string>{".pelko/inbox/1-a.png"});
  EXPECT_TRUE(chat[1].text.starts_with("Impossible de joindre l'agent : ")) << chat[1].text;
  EXPECT_EQ(g.status("chef")->state, AgentState::Error);
  EXPECT_TRUE(sent.contains("eventId"));
}

TEST(Table, ResetAndInterrupt) {
  Gate g;
  g.session = Session::trusted("Desktop");
  EXPECT_EQ(g.call("chat.reset", {{"workspaceId", "nope"}})["error"],
            error(-32002, "workspace inconnu"));
  EXPECT_EQ(g.call("chat.reset", {{"workspaceId", g.ws.id}, {"agentId", "ghost"}})["error"],
            error(-32002, "agent inconnu : ghost"));
  // The agent may be left out of a reset, but one that is named must be in the team.
  EXPECT_EQ(g.result("chat.reset", {{"workspaceId", g.ws.id}}), true);
  // The reset's event may come after the reply, so it is waited for.
  EXPECT_TRUE(eventually([&] { return !g.events<event::ChatReset>().empty(); }));
  // An interrupt asks for less than a reset: with nothing to stop, even in an unknown workspace,
  // it still answers true. Only the workspaceId field itself is required.
  EXPECT_EQ(g.result("agent.interrupt", {{"workspaceId", "nope"}, {"agentId", "ghost"}}), true);
  EXPECT_EQ(g.result("agent.interrupt", {{"workspaceId", g.ws.id}}), true);
  EXPECT_EQ(g.call("agent.interrupt", {{"agentId", "chef"}})["error"]["code"], -32602);
}

}  // namespace
}  // namespace pelko::server
