// The client side of the relay against a fake relay that plays the remote PC by hand: the
// addresses, the hello, calls and their replies, notices, time-outs, the end of the link, and
// the list of PCs.
#include "core/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "core/base/error.hpp"
#include "support/agents_fixture.hpp"
#include "support/fake_relay.hpp"
#include "support/loop_stop.hpp"

namespace pelko::client {
namespace {

namespace asio = boost::asio;
using test::FakeRelay;
using namespace std::chrono_literals;

// The expected frames below spell this value out inside their JSON, so change them along with it.
const std::string kToken = "jeton-du-compte";

TEST(RelayAddress, BothPrefixesAndNothingElse) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  https://relay.example.org//  ", "wss://relay.example.org/v2"},
      {"https://relay.example.org/base/", "wss://relay.example.org/base/v2"},
      {"http://192.168.1.5:8080", "ws://192.168.1.5:8080/v2"},
      {"HTTPS://relay.example.org", std::nullopt},
      {"https://", std::nullopt},
      {"relay.example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [server, expected] : cases) {
    EXPECT_EQ(relay_address(server), expected) << server;
    if (expected) {
      // Same rule as relay_address, except that a refused address is an Error with a message for
      // the user instead of nullopt.
      EXPECT_EQ(relay_socket_url(server), *expected);
    } else {
      try {
        relay_socket_url(server);
        ADD_FAILURE() << server;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "l'adresse du serveur doit commencer par https://");
      }
    }
  }
}

// Two threads run one io_context, so handlers of different tasks can overlap as they would in a
// program. The work guard keeps run() from returning while there is nothing to do.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Loop() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void stop() {
    // After halt() the list is empty, so the call from the destructor does nothing.
    if (!threads.empty()) test::stop_and_drain(io, threads);
  }
  // Stops the threads without running what is left: a runtime that is gone.
  void halt() {
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // The threads must be joined before the members go: destroying a std::thread that is still
  // joinable ends the program.
  ~Loop() { stop(); }
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    // Each task gets its own strand, so its own steps never overlap, but two tasks started one
    // after the other may run in either order.
    return asio::co_spawn(asio::make_strand(io), std::move(op), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = start(std::move(op));
    if (f.wait_for(30s) != std::future_status::ready) throw Error("the task hung");
    return f.get();
  }
};

// The outermost message and its causes, or "ok".
template <class T>
std::string failure(std::future<T>& f) {
  // Reports a hang as text, since get() would block. get() uses the future up, so call this once
  // for each future.
  if (f.wait_for(30s) != std::future_status::ready) return "still waiting";
  try {
    f.get();
    return "ok";
  } catch (const std::exception& e) {
    return display(e);
  }
}

// A remote client whose PC is played by the test through the relay's connection 0.
struct Remote {
  FakeRelay relay;
  Loop loop;
  std::mutex mutex;
  std::vector<std::string> notices;
  std::shared_ptr<RemoteClient> client;

  // The root has to be trusted before open(), or the TLS handshake with the relay would be
  // refused.
  explicit Remote(bool tls = false) : relay(FakeRelay::Options{tls}) {
    if (tls) trust_test_root(relay.root_pem());
  }
  // The loop winds down while the notices the reader ends with can still be recorded.
  ~Remote() {
    // `loop` is declared before `mutex` and `notices` and so would be destroyed after them.
    // Without the stop here, its threads could still record a notice into members that are gone.
    client.reset();
    loop.stop();
  }

  void open() {
    client = loop.run(RemoteClient::open(relay.server_url(), kToken, "pc-1",
                                         [this](const std::string& n) {
                                           // The callback runs on the loop's threads while the
                                           // test reads `notices` through seen().
                                           std::lock_guard lock(mutex);
                                           notices.push_back(n);
                                         }));
  }
  std::future<Json> call(const std::string& method, Json params = nullptr,
                         std::chrono::steady_clock::duration limit = kReplyLimit) {
    // Only starts the call. A test that depends on the request's number, or replies to it, must
    // first wait until the relay has received it.
    return loop.start(client->call(method, std::move(params), limit));
  }
  // The request frames the client sent, parsed.
  std::vector<Json> requests() {
    std::vector<Json> out;
    // A request travels as JSON text inside a channel.send message, hence the two parses. The
    // hello has another method and is skipped.
    for (const auto& text : relay.texts_of(0)) {
      Json m = Json::parse(text);
      if (m["method"] == "channel.send") out.push_back(Json::parse(m["params"]["frame"].get<std::string>()));
    }
    return out;
  }
  void reply(const std::string& frame) {
    relay.send(0, Json{{"method", "channel.frame"}, {"params", {{"channelId", 1}, {"frame", frame}}}}.dump());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return notices;
  }
};

class Both : public ::testing::TestWithParam<bool> {};

TEST_P(Both, HelloThenCallsNumberedFromOneWithRepliesMatchedById) {
  Remote r(GetParam());
  r.open();
  // The hello is the first text on the connection, so calls start at index 1. Its keys are sorted,
  // which lets the test compare the exact text.
  EXPECT_EQ(r.relay.texts_of(0).at(0),
            R"({"id":0,"jsonrpc":"2.0","method":"relay.client","params":{"pcId":"pc-1","token":"jeton-du-compte"}})");
  auto first = r.call("ping");
  // Waits for the hello and the first request. Without it the two calls could race, and "ping"
  // might not get number 1.
  ASSERT_TRUE(r.relay.wait_texts(0, 2));
  auto second = r.call("team.get", {{"workspaceId", "w"}});
  ASSERT_TRUE(r.relay.wait_texts(0, 3));
  auto sent = r.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ping"}, {"params", nullptr}}));
  EXPECT_EQ(sent[1]["id"], 2);
  EXPECT_EQ(r.relay.texts_of(0)[2],
            R"({"jsonrpc":"2.0","method":"channel.send","params":{"frame":"{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"team.get\",\"params\":{\"workspaceId\":\"w\"}}"}})");

  // The replies come in the opposite order to the requests, so matching by order of arrival would
  // hand each call the other's answer. Of the error, only the message reaches the caller.
  r.reply(R"({"id":2,"jsonrpc":"2.0","error":{"code":-32002,"message":"workspace inconnu"}})");
  r.reply(R"({"id":1,"jsonrpc":"2.0","result":"pong"})");
  r.reply(R"({"id":1,"jsonrpc":"2.0","result":"again"})");  // dropped: the call is done
  EXPECT_EQ(failure(second), "workspace inconnu");
  EXPECT_EQ(first.get(), "pong");
  // Answered once it is on the wire: a reply to an id nobody waits for yet is dropped.
  auto third = r.call("x");
  ASSERT_TRUE(r.relay.wait_texts(0, 4));
  r.reply(R"({"id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(third.get(), nullptr);  // no "result": null
  // A result, an error and a reply without a result have each removed their entry.
  EXPECT_EQ(r.client->pending_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Remote, Both, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wss" : "Ws"; });

TEST(Remote, NoticesPassUnchangedAndAPingKeepsTheClientOpen) {
  Remote r;
  r.open();
  // The extra space after "x", would vanish if the notice were parsed and written again, so it
  // proves that the text is passed on as received.
  const std::string live = R"({"jsonrpc":"2.0","method":"live","params":{"kind":"x", "n":1}})";
  // An error whose id is null belongs to no call and is therefore passed on as a notice.
  const std::string unreadable = R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"x"}})";
  r.relay.ping(0);
  r.reply(live);
  r.reply(unreadable);
  // This frame and the next two messages are dropped: one is not JSON, one has a frame that is not
  // a string, one has an unknown method. None of them ends the link.
  r.reply("not json");
  r.relay.send(0, R"({"method":"channel.frame","params":{"frame":7}})");
  r.relay.send(0, R"({"method":"something.else"})");
  r.relay.ping(0);
  // Also a barrier: messages are read in order, so once this reply is in, everything sent before
  // it has been handled and seen() is complete.
  auto call = r.call("ping");
  ASSERT_TRUE(r.relay.wait_texts(0, 2));
  r.reply(R"({"id":1,"jsonrpc":"2.0","result":"pong"})");
  EXPECT_EQ(call.get(), "pong");
  EXPECT_TRUE(r.client->is_open());
  EXPECT_EQ(r.seen(), (std::vector<std::string>{live, unreadable}));
}

TEST(Remote, ACallWithoutReplyTimesOutAndLeavesNoEntry) {
  Remote r;
  r.open();
  // The relay is given no reply to send, so the 50 ms limit ends the call. That gives up this call
  // alone: its entry goes and the link stays open.
  auto call = r.call("ping", nullptr, 50ms);
  EXPECT_EQ(failure(call), "le PC ne répond pas: deadline has elapsed");
  EXPECT_EQ(r.client->pending_count(), 0u);
  EXPECT_TRUE(r.client->is_open());
}

TEST(Remote, ChannelClosedFailsPendingCallsAndPassesTheNoticeOn) {
  Remote r;
  r.open();
  auto waiting = r.call("ping");
  // The request must be on its way before the close, so that a pending call is tested and not a
  // late one.
  ASSERT_TRUE(r.relay.wait_texts(0, 2));
  r.relay.send(0, R"({"method":"channel.closed"})");
  EXPECT_EQ(failure(waiting), "connexion au PC perdue: channel closed");
  // The pending call can fail slightly before the client reads as closed, on another thread, hence
  // the polling.
  ASSERT_TRUE(test::eventually([&] { return !r.client->is_open(); }));
  EXPECT_EQ(r.seen(), std::vector<std::string>{R"({"jsonrpc":"2.0","method":"channel.closed"})"});
  // A call made after the end gets the same error as the one that was pending.
  auto late = r.call("ping");
  EXPECT_EQ(failure(late), "connexion au PC perdue: channel closed");
  EXPECT_TRUE(r.relay.wait_ended(0));
}

// Whoever hears the closing notice and calls again must get a new link, not the one ending.
TEST(Remote, TheClientReadsClosedOnceItsClosingNoticeIsOut) {
  FakeRelay relay;
  Loop loop;
  std::atomic<RemoteClient*> self{nullptr};
  std::promise<bool> open_at_notice;
  auto client = loop.run(RemoteClient::open(relay.server_url(), kToken, "pc-1", [&](const std::string&) {
    open_at_notice.set_value(self.load()->is_open());
  }));
  // Set before the relay is told to send the notice, so the callback never loads a null pointer.
  // It is atomic because the callback runs on one of the loop's threads.
  self = client.get();
  relay.send(0, R"({"method":"channel.closed"})");
  auto heard = open_at_notice.get_future();
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(heard.get());
}

TEST(Remote, DroppingTheClientLetsTheConnectionGo) {
  Remote r;
  r.open();
  r.client.reset();
  EXPECT_TRUE(r.relay.wait_ended(0));
  EXPECT_TRUE(r.seen().empty());  // no closing notice on this road
}

// The window's state, and with it its clients, goes after the runtime has stopped: the drop's
// abort never runs, and the reader must not stay parked on the link it holds.
TEST(Remote, AClientDroppedOnceItsRuntimeHasStoppedFreesItsReader) {
  FakeRelay relay;
  // The callback given to the client becomes the only owner of this value, so `watched` expires
  // exactly when the callback is freed, and with it whatever held it.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  {
    Loop loop;
    auto client = loop.run(RemoteClient::open(relay.server_url(), kToken, "pc-1",
                                              [held = std::move(held)](const std::string&) {}));
    auto call = loop.start(client->call("ping", nullptr));
    ASSERT_TRUE(relay.wait_texts(0, 2));
    // A reply needs only its id and result: neither jsonrpc nor channelId is present here.
    relay.send(0, R"({"method":"channel.frame","params":{"frame":"{\"id\":1,\"result\":1}"}})");
    EXPECT_EQ(call.get(), 1);  // the reader has gone back to its wait
    // The order is the point of the test: the threads are stopped first, so nothing posted by the
    // reset below can run any more.
    loop.halt();
    client.reset();
  }
  EXPECT_TRUE(watched.expired());
}

TEST(Remote, HelloAnswers) {
  // An answer opens the client unless it has an "error" key, so even the result false is accepted,
  // while a null error is a refusal with the default text. An empty outcome means some error whose
  // wording is not checked.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {R"({"id":0,"result":false})", "ok"},
      {R"({"id":0,"error":null})", "PC injoignable"},
      {R"({"id":0,"error":{"message":"PC hors ligne"}})", "PC hors ligne"},
      {"{", ""},  // the JSON reader's own description
  };
  for (const auto& [answer, outcome] : cases) {
    Remote r;
    r.relay.answer_next_client_hello(answer);
    auto opened = r.loop.start(RemoteClient::open(r.relay.server_url(), kToken, "pc-1", [](auto&) {}));
    std::string got = failure(opened);
    if (outcome.empty()) {
      EXPECT_NE(got, "ok");
    } else {
      EXPECT_EQ(got, outcome) << *answer;
    }
  }
  Remote closing;
  // With nullopt the relay leaves the hello unanswered, so the client is still waiting when the
  // connection closes.
  closing.relay.answer_next_client_hello(std::nullopt);
  auto opened = closing.loop.start(RemoteClient::open(closing.relay.server_url(), kToken, "pc-1", [](auto&) {}));
  // Closing before the hello has arrived would test a different moment of the opening.
  ASSERT_TRUE(closing.relay.wait_texts(0, 1));
  closing.relay.close(0);
  EXPECT_EQ(failure(opened), "connexion fermée");
}

TEST(Remote, ARelayThatNeverAnswersTimesOutWithTheCause) {
  const std::string timed_out = "le serveur ne répond pas: deadline has elapsed";
  Remote silent;
  silent.relay.answer_next_client_hello(std::nullopt);
  auto no_answer = silent.loop.start(
      RemoteClient::open(silent.relay.server_url(), kToken, "pc-1", [](auto&) {}, 50ms));
  EXPECT_EQ(failure(no_answer), timed_out);

  // A server that takes the connection and never answers the WebSocket opening.
  Loop loop;
  // Port 0 lets the system pick a free one. Nothing here accepts on the listener, but the system
  // completes the TCP connection by itself, so the client gets as far as the WebSocket opening and
  // waits there.
  ws::Listener mute = ws::Listener::bind(loop.io.get_executor(), "127.0.0.1", 0);
  auto no_opening = loop.start(RemoteClient::open(
      "http://127.0.0.1:" + std::to_string(mute.port()), kToken, "pc-1", [](auto&) {}, 50ms));
  // The limit covers the WebSocket opening as well as the hello, with the same message for both.
  EXPECT_EQ(failure(no_opening), timed_out);
}

TEST(OnlinePcs, ReadsRecordsAndArraysAndRejectsMissingOrRepeatedKeys) {
  // A PC may be an object or a positional pair of id and name, and unknown keys such as "os" are
  // ignored. An error without a readable message falls back to a general text. An empty outcome
  // again accepts any error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"result":[{"pcId":"a","name":"Bureau","os":"linux"},["b","Portable"]]})", "ok"},
      {R"({"id":1,"result":[]})", "ok"},
      {R"({"id":1,"result":[{"pcId":"a"}]})", "missing field `name`"},
      {R"({"id":1,"result":[{"pcId":"a","pcId":"b","name":"n"}]})", "duplicate field `pcId`"},
      {R"({"id":1,"result":[["a"]]})", ""},
      {R"({"id":1})", "missing field `result`"},
      {R"({"id":1,"error":{"message":"jeton inconnu"}})", "jeton inconnu"},
      {R"({"id":1,"error":"x"})", "erreur du serveur"},
  };
  for (const auto& [answer, outcome] : cases) {
    // A new relay for each case, so that connection 0 below is the one this case made.
    FakeRelay relay;
    Loop loop;
    relay.answer_pcs_with(answer);
    auto listed = loop.start(online_pcs(relay.server_url(), kToken));
    std::string got = failure(listed);
    if (outcome.empty()) {
      EXPECT_NE(got, "ok") << answer;
    } else {
      EXPECT_EQ(got, outcome) << answer;
    }
    EXPECT_EQ(relay.texts_of(0).at(0),
              R"({"id":1,"jsonrpc":"2.0","method":"relay.pcs","params":{"token":"jeton-du-compte"}})");
    EXPECT_TRUE(relay.wait_ended(0));  // closed after the answer
  }
  FakeRelay relay;
  Loop loop;
  relay.answer_pcs_with(R"({"id":1,"result":[{"pcId":"a","name":"Bureau"},["b","Portable"]]})");
  EXPECT_EQ(loop.run(online_pcs(relay.server_url(), kToken)),
            (std::vector<RemotePc>{{"a", "Bureau"}, {"b", "Portable"}}));
}

TEST(OnlinePcs, AWssRelayMustChainToATrustedRoot) {
  FakeRelay relay(FakeRelay::Options{true});
  Loop loop;
  // This has to come before trust_test_root, since the same relay is accepted once its root is
  // trusted.
  auto untrusted = loop.start(online_pcs(relay.server_url(), kToken));
  EXPECT_NE(failure(untrusted), "ok");
  trust_test_root(relay.root_pem());
  EXPECT_TRUE(loop.run(online_pcs(relay.server_url(), kToken)).empty());
}

}  // namespace
}  // namespace pelko::client
