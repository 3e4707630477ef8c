/*
 * Runs the remote commands and the remote page handler against a fake relay, with the test
 * answering as the other PC. A call is started as a future, the test waits until its text reaches
 * the relay, reads the request out of its channel.send wrapper and sends a frame back, and then
 * takes the result. Waiting for a number of texts before reading them is what keeps this order
 * sound. The connection index counts the client connections at the relay, so a reconnect shows up
 * as connection 1.
 */
#include "desktop/remote.hpp"

#include <gtest/gtest.h>

#include "desktop/command_bodies.hpp"
#include "support/desktop/app_fixture.hpp"
#include "support/fake_relay.hpp"

using namespace pelko;
using pelko::test::AppFixture;
using pelko::test::FakeRelay;

namespace {

// The fake relay as the configured server; the test plays the other PC "pc-2" by hand on
// the relay's side of each client connection.
struct RemoteFixture : AppFixture {
  FakeRelay relay;

  // The base class and the relay are both built before this body runs, so core exists and the
  // relay's address can be asked for.
  RemoteFixture() { core.set_skills_server(SkillsServer{relay.server_url(), "jeton-du-compte"}); }

  // Returns before the answer exists, which lets the test play the PC in between. Calling get
  // first would leave nobody to reply.
  std::future<OrderedJson> rpc(const std::string& method, Json params = nullptr,
                               const std::string& space = "pc-2") {
    return start(commands::rpc(state, app, {space, method, std::move(params)}));
  }
  // The requests of the PC's side of the connection, unwrapped.
  std::vector<Json> requests(std::size_t connection) {
    // The opening relay.client text is skipped, so request 0 is text 1. The frame is JSON held in
    // a string and has to be parsed a second time.
    std::vector<Json> out;
    for (const auto& text : relay.texts_of(connection)) {
      Json m = Json::parse(text);
      if (m["method"] == "channel.send") out.push_back(Json::parse(m["params"]["frame"].get<std::string>()));
    }
    return out;
  }
  // The reverse of requests: the frame is dumped to a string and wrapped in channel.frame.
  void from_pc(std::size_t connection, const Json& frame) {
    relay.send(connection, Json{{"method", "channel.frame"}, {"params", {{"frame", frame.dump()}}}}.dump());
  }
  // Waits for the result, so the relay's answer must be set beforehand.
  OrderedJson spaces() { return run(commands::spaces_list(state, app, {})); }
};

// Gives the error text of a failed call, or "ok" if it succeeded. get uses up the future, so a
// call can be asked once.
std::string failure(std::future<OrderedJson>& f) {
  try {
    f.get();
    return "ok";
  } catch (const std::exception& e) {
    return display(e);
  }
}

}  // namespace

TEST(RemoteSpaces, ThisPcFirstThenTheOthersOnlineOnce) {
  RemoteFixture f;
  // The relay lists this PC as well. Its entry is dropped by id, so the name "moi" must not appear
  // and the local entry carries the core's own server name.
  std::string self = f.core.pc_id();
  f.relay.answer_pcs_with(Json{{"id", 1}, {"jsonrpc", "2.0"},
                               {"result", {{{"pcId", "pc-2"}, {"name", "Atelier"}},
                                           {{"pcId", self}, {"name", "moi"}}}}}.dump());
  EXPECT_EQ(json::compact(f.spaces()),
            fmt::format(R"([{{"id":"local","name":"{}","local":true}},)"
                        R"({{"id":"pc-2","name":"Atelier","local":false}}])",
                        f.core.server_name()));
  EXPECT_EQ(f.relay.texts_of(0).at(0),
            R"({"id":1,"jsonrpc":"2.0","method":"relay.pcs","params":{"token":"jeton-du-compte"}})");

  // A server that cannot be reached: this PC alone, and one line.
  f.core.set_skills_server(SkillsServer{"http://127.0.0.1:1", "t"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.spaces().size(), 1u);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with("espaces : ") && printed.ends_with("\n")) << printed;

  // Having no server configured is not a failure, so nothing is printed.
  f.core.set_skills_server(std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.spaces()[0]["id"], "local");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RemoteRpc, OneConnectionPerPcWithNumberedCallsAndItsNotices) {
  RemoteFixture f;
  auto first = f.rpc("ping");
  auto second = f.rpc("point.get", {{"workspaceId", "w"}});
  // Three texts: the opening one and the two calls.
  ASSERT_TRUE(f.relay.wait_texts(0, 3));
  EXPECT_EQ(f.relay.texts_of(0)[0],
            R"({"id":0,"jsonrpc":"2.0","method":"relay.client","params":{"pcId":"pc-2","token":"jeton-du-compte"}})");
  auto requests = f.requests(0);
  ASSERT_EQ(requests.size(), 2u);  // both on the one connection
  // A set, because the two calls may reach the relay in either order. Each reply carries its
  // request's method name as the result, so swapped replies would show below.
  std::set<int> ids;
  for (const auto& r : requests) {
    ids.insert(r["id"].get<int>());
    f.from_pc(0, {{"id", r["id"]}, {"jsonrpc", "2.0"}, {"result", r["method"]}});
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
  // Each reply went to its own call.
  EXPECT_EQ(first.get(), "ping");
  EXPECT_EQ(second.get(), "point.get");

  auto errored = f.rpc("x");
  auto bare = f.rpc("y");
  ASSERT_TRUE(f.relay.wait_texts(0, 5));
  // The list holds the whole history of the connection, so the new calls are at 2 and 3.
  requests = f.requests(0);
  f.from_pc(0, {{"id", requests[2]["id"]}, {"error", {{"code", -32002}, {"message", "workspace inconnu"}}}});
  // An error without a message falls back to a fixed text.
  f.from_pc(0, {{"id", requests[3]["id"]}, {"error", {{"code", -32603}}}});
  EXPECT_EQ(failure(errored), "workspace inconnu");
  EXPECT_EQ(failure(bare), "erreur du PC");

  // Without an id this frame answers no call. It is passed on to the page as text, with the PC it
  // came from.
  Json notice = {{"jsonrpc", "2.0"}, {"method", "live"}, {"params", {{"kind", "agent.status"}}}};
  f.from_pc(0, notice);
  auto notices = f.wait_events("pelko://notice", 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (Json{{"space", "pc-2"}, {"text", notice.dump()}}));
}

TEST(RemoteRpc, APcThatGoesFailsItsCallsOnceAndTheNextRequestReconnects) {
  RemoteFixture f;
  auto one = f.rpc("a");
  auto two = f.rpc("b");
  // Both calls must be on their way before the channel closes, or they would not be the ones that
  // fail.
  ASSERT_TRUE(f.relay.wait_texts(0, 3));
  f.relay.send(0, R"({"jsonrpc":"2.0","method":"channel.closed"})");
  EXPECT_EQ(failure(one), "connexion au PC perdue: channel closed");
  EXPECT_EQ(failure(two), "connexion au PC perdue: channel closed");
  auto notices = f.wait_events("pelko://notice", 1);
  // Two calls failed, yet there is one event, and it carries the relay's closing message
  // unchanged.
  EXPECT_EQ(notices, (std::vector<Json>{{{"space", "pc-2"}, {"text", R"({"jsonrpc":"2.0","method":"channel.closed"})"}}}));

  auto again = f.rpc("c");
  ASSERT_TRUE(f.relay.wait_texts(1, 2));
  auto requests = f.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["id"], 1);  // a new client counts from 1 again
  // A reply with neither result nor error counts as a null result.
  f.from_pc(1, {{"id", 1}, {"jsonrpc", "2.0"}});
  EXPECT_EQ(again.get(), nullptr);
  EXPECT_EQ(f.all_events().size(), 1u);  // still one closing notice
}

TEST(RemoteRpc, RefusedChannelsLeaveTheMapAsItWas) {
  RemoteFixture f;
  // The refusal has to be queued before the call starts, since the call opens the connection.
  f.relay.answer_next_client_hello(R"({"id":0,"jsonrpc":"2.0","error":{"code":1,"message":"PC hors ligne"}})");
  auto refused = f.rpc("ping");
  EXPECT_EQ(failure(refused), "PC hors ligne");
  // A refused channel without a message has its own fallback, different from that of a failed
  // call.
  f.relay.answer_next_client_hello(R"({"id":0,"jsonrpc":"2.0","error":{}})");
  auto unnamed = f.rpc("ping");
  EXPECT_EQ(failure(unnamed), "PC injoignable");
  f.core.set_skills_server(std::nullopt);
  auto nowhere = f.rpc("ping", nullptr, "pc-3");
  EXPECT_EQ(failure(nowhere), "aucun serveur Pelko configuré");
  // try_lock fails at once if a refused attempt left the map locked, where a plain lock would hang
  // the test. The map must be empty: a client that was refused is not kept for reuse.
  auto remotes = f.state.remotes.try_lock();
  ASSERT_TRUE(remotes);
  EXPECT_TRUE((*remotes)->empty());
}

TEST(RemotePage, AnotherPcsStoredPageWithTheHeadersOfALocalOne) {
  RemoteFixture f;
  // The workspace part is percent-decoded, ws%2D1 to ws-1, and +3 is read as the number 3.
  auto page = f.start(serve_remote_ui_page(f.state, f.app, "/remote/pc-2/ws%2D1/+3"));
  ASSERT_TRUE(f.relay.wait_texts(0, 2));
  Json asked = f.requests(0).at(0);
  EXPECT_EQ(asked["method"], "ui.get");
  EXPECT_EQ(asked["params"], (Json{{"workspaceId", "ws-1"}, {"version", 3}}));
  f.from_pc(0, {{"id", asked["id"]}, {"jsonrpc", "2.0"}, {"result", {{"version", 3}, {"html", "<p>page</p>"}}}});
  HttpResponse found = page.get();
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, "<p>page</p>");
  EXPECT_EQ(found.headers, ui_page_found("").headers);

  // The path also works without its leading slash, and the request goes over the connection
  // already open, as its third text.
  auto missing = f.start(serve_remote_ui_page(f.state, f.app, "remote/pc-2/ws-1/4"));
  ASSERT_TRUE(f.relay.wait_texts(0, 3));
  // A null html means that the PC has no such page, which becomes a 404 with the same headers as a
  // found one.
  f.from_pc(0, {{"id", f.requests(0).at(1)["id"]}, {"jsonrpc", "2.0"}, {"result", {{"version", 4}, {"html", nullptr}}}});
  HttpResponse none = missing.get();
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, ui_page_not_found().body);
  EXPECT_EQ(none.headers, found.headers);

  // Paths that name no page are answered without asking anyone.
  for (const char* path : {"/remote/pc-2/ws-1", "/remote/pc-2/ws-1/x", "/remote//ws-1/3", "/remote/pc%2/w/3"})
    EXPECT_EQ(f.run(serve_remote_ui_page(f.state, f.app, path)).status, 404) << path;
  // Still the two ui.get requests from above: a missing version, the version x, an empty PC name
  // and the broken escape %2 sent nothing.
  EXPECT_EQ(f.requests(0).size(), 2u);
  EXPECT_TRUE(is_remote_ui_path("//remote/a/b/1"));
  EXPECT_FALSE(is_remote_ui_path("/ws%2F3"));
}
