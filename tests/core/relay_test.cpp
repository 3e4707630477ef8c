// The PC's relay link against a fake relay on loopback: the hello, the refusals, the back-off,
// and relayed channels served by the request gate.
#include "core/relay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <deque>
#include <filesystem>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "core/client.hpp"
#include "support/agents_fixture.hpp"
#include "support/fake_relay.hpp"
#include "support/log_capture.hpp"

namespace pelko::relay {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::FakeRelay;
using namespace std::chrono_literals;

// A PC rig linked (or about to be) to a fake relay.
struct Linked : test::AgentsRig {
  FakeRelay relay;
  std::future<void> session;

  explicit Linked(bool tls = false, std::string token = "jeton-du-compte")
      : relay(FakeRelay::Options{tls}) {
    if (tls) client::trust_test_root(relay.root_pem());
    core.set_skills_server(SkillsServer{"  " + relay.server_url() + "//  ", std::move(token)});
  }
  // The link ends first, so that every channel's forwarder is gone before the core is.
  ~Linked() {
    if (session.valid()) {
      if (relay.wait_connections(1)) relay.close(0);
      session.wait_for(30s);
    }
    stop_sessions();
    stop_threads();
  }

  void start() {
    session = asio::co_spawn(asio::make_strand(io), core.relay_session(*core.relay_url()),
                             asio::use_future);
  }
  // How the session ended: "" when in an orderly way, else the outermost message.
  std::string outcome() {
    if (session.wait_for(30s) != std::future_status::ready) return "still running";
    try {
      session.get();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Starts, and gets past the hello.
  void go_online() {
    start();
    ASSERT_TRUE(relay.wait_texts(0, 1));
  }
  // The frames the PC sent on `channel`, parsed, in order.
  std::vector<Json> frames_of(std::uint64_t channel) {
    std::vector<Json> out;
    for (const auto& text : relay.texts_of(0)) {
      Json m = Json::parse(text);
      if (m["method"] == "channel.send" && m["params"]["channelId"] == channel)
        out.push_back(Json::parse(m["params"]["frame"].get<std::string>()));
    }
    return out;
  }
  // Sends one request on `channel` and waits for its reply.
  Json request(std::uint64_t channel, std::uint64_t id, const std::string& method,
               const Json& params = Json::object()) {
    relay.send(0, FakeRelay::frame(channel, Json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    Json reply;
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& f : frames_of(channel))
        if (f.contains("id") && f["id"] == id) return reply = f, true;
      return false;
    })) << method;
    return reply;
  }
  bool has_event(std::uint64_t channel) {
    for (const auto& f : frames_of(channel))
      if (f.value("method", "") == "event") return true;
    return false;
  }
};

class OverBoth : public ::testing::TestWithParam<bool> {};

TEST_P(OverBoth, SaysHelloAsThisPcAndServesRelayedRequestsWithoutLogin) {
  Linked pc(GetParam());
  pc.go_online();
  std::string hello = pc.relay.texts_of(0)[0];
  EXPECT_EQ(hello, R"({"id":1,"jsonrpc":"2.0","method":"relay.pc","params":{"name":")" +
                       pc.core.server_name() + R"(","pcId":")" + pc.core.pc_id() +
                       R"(","token":"jeton-du-compte"}})");

  pc.relay.send(0, FakeRelay::opened(7));
  Json pong = pc.request(7, 1, "ping");
  EXPECT_EQ(pong["result"], "pong");
  EXPECT_EQ(pc.request(7, 2, "accounts.list").count("result"), 1u);
  // The frame as the PC wrote it: sorted members, no "id".
  std::string sent = pc.relay.texts_of(0)[1];
  EXPECT_TRUE(sent.starts_with(R"({"jsonrpc":"2.0","method":"channel.send","params":{"channelId":7,"frame":")"))
      << sent;

  pc.relay.close(0);
  EXPECT_EQ(pc.outcome(), "");
}

INSTANTIATE_TEST_SUITE_P(Relay, OverBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wss" : "Ws"; });

TEST(Relay, RefusalsEndTheSessionWithTheirReason) {
  struct Case {
    std::optional<std::string> answer;  // nullopt: the relay closes instead
    std::string token;
    std::string outcome;
  };
  const Case cases[] = {
      {std::nullopt, "faux", "relay refused this PC: jeton refusé"},  // the relay's own refusal
      {R"({"result":"true"})", "x", "relay refused this PC: unknown error"},
      {R"({"error":{"message":7}})", "x", "relay refused this PC: unknown error"},
      {"pas du json", "x", "relay answered garbage"},
      {"", "x", "relay closed"},
      {R"({"result":true,"error":{"message":"x"}})", "x", ""},
  };
  for (const auto& c : cases) {
    Linked pc(false, c.token);
    bool close_instead = c.answer && c.answer->empty();
    if (c.answer) pc.relay.answer_next_pc_hello(close_instead ? std::nullopt : c.answer);
    pc.start();
    ASSERT_TRUE(pc.relay.wait_texts(0, 1));
    if (close_instead || c.outcome.empty()) pc.relay.close(0);
    EXPECT_EQ(pc.outcome(), c.outcome) << c.answer.value_or("(default)");
  }
}

TEST(Relay, ConnectionFailureNamesTheAddress) {
  test::AgentsRig rig;
  rig.core.set_skills_server(SkillsServer{"http://127.0.0.1:1", "t"});
  try {
    rig.run(rig.core.relay_session("ws://127.0.0.1:1/v2"));
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "connecting to ws://127.0.0.1:1/v2");
    EXPECT_EQ(e.chain().size(), 2u);
  }
  rig.core.set_skills_server(std::nullopt);
  EXPECT_THROW(rig.run(rig.core.relay_session("ws://127.0.0.1:1/v2")), Error);
}

// Time as the test says: each now() advances by the next scripted step, each sleep by its
// length. Stops the loop after `sleeps` sleeps.
class ScriptedClock : public Clock {
 public:
  std::deque<Duration> steps;
  std::vector<Duration> slept;
  std::size_t stop_after = 0;
  std::function<void(std::size_t)> on_sleep;

  std::chrono::steady_clock::time_point now() override {
    if (!steps.empty()) {
      t_ += steps.front();
      steps.pop_front();
    }
    return t_;
  }
  async::awaitable<void> sleep(Duration wait) override {
    slept.push_back(wait);
    t_ += wait;
    if (on_sleep) on_sleep(slept.size());
    if (slept.size() >= stop_after) throw Error("enough");
    co_return;
  }

 private:
  std::chrono::steady_clock::time_point t_{};
};

std::vector<Duration> seconds(std::initializer_list<int> list) {
  std::vector<Duration> out;
  for (int s : list) out.push_back(std::chrono::seconds(s));
  return out;
}

TEST(Relay, BackOffDoublesUpToAMinuteAndStartsAfreshAfterALongSession) {
  // Every attempt is refused at once, so each lasts only as long as the script says.
  Linked pc(false, "refusé");
  auto run = [&](std::vector<int> attempt_lengths, std::size_t sleeps) {
    ScriptedClock clock;
    for (int length : attempt_lengths) {
      clock.steps.push_back(0s);
      clock.steps.push_back(std::chrono::seconds(length));
    }
    clock.stop_after = sleeps;
    EXPECT_THROW(pc.run(serve(pc.core, clock)), Error);
    return clock.slept;
  };
  EXPECT_EQ(run({}, 10), seconds({2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
  EXPECT_EQ(run({0, 0, 31, 29}, 4), seconds({2, 4, 2, 4}));
  EXPECT_EQ(run({0, 30}, 2), seconds({2, 4}));  // exactly 30 s does not count
  EXPECT_TRUE(pc.relay.wait_connections(16));
}

TEST(Relay, WaitsWithoutAServerAndPicksOneUpAtTheNextPass) {
  Linked pc;
  pc.core.set_skills_server(SkillsServer{"ftp://relay.example", "jeton-du-compte"});
  ScriptedClock clock;
  clock.stop_after = 3;
  clock.on_sleep = [&](std::size_t n) {
    if (n == 1) pc.core.set_skills_server(std::nullopt);
    if (n == 2) pc.core.set_skills_server(SkillsServer{pc.relay.server_url(), "jeton-du-compte"});
    if (n == 3) {
      EXPECT_TRUE(pc.relay.wait_connections(1));
    }
  };
  // The third pass is online: let the relay end it so that the loop sleeps again.
  std::thread closer([&] {
    if (pc.relay.wait_texts(0, 1)) pc.relay.close(0);
  });
  EXPECT_THROW(pc.run(serve(pc.core, clock)), Error);
  closer.join();
  EXPECT_EQ(clock.slept, seconds({60, 60, 2}));
  EXPECT_EQ(pc.relay.texts_of(0).size(), 1u);
}

TEST(Relay, RelayedChatReachesTheProjectManagerAndNoticesComeBack) {
  Linked pc;
  pc.go_online();
  pc.relay.send(0, FakeRelay::opened(3));
  EXPECT_EQ(pc.request(3, 1, "session.hello", {{"lastEventId", 0}}).count("result"), 1u);
  Json sent = pc.request(3, 2, "chat.send", {{"workspaceId", pc.ws.id}, {"text", "Bonjour"}});
  ASSERT_EQ(sent.count("result"), 1u) << sent.dump();
  auto lines = pc.fake.wait_stdin_lines(1, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["message"]["content"], "Bonjour");
  auto chat = pc.events<event::ChatMessage>();
  ASSERT_FALSE(chat.empty());
  EXPECT_EQ(chat[0].author_name, "via serveur");
  // The chat event comes back as an "event" notification in the channel.
  ASSERT_TRUE(test::eventually([&] { return pc.has_event(3); }));
}

TEST(Relay, ReplacedAndClosedChannelsStopTheirNotices) {
  Linked pc;
  pc.go_online();
  for (std::uint64_t id : {3, 4, 5}) {
    pc.relay.send(0, FakeRelay::opened(id));
    pc.request(id, 1, "session.hello", {{"lastEventId", 0}});
  }
  pc.relay.send(0, FakeRelay::opened(3));  // replaces channel 3: the new one has said no hello
  pc.relay.send(0, FakeRelay::closed(5));
  pc.relay.send(0, FakeRelay::closed(99));  // unknown: ignored
  pc.relay.send(0, FakeRelay::frame(42, R"({"id":1,"method":"ping"})"));  // never opened
  std::size_t before3 = pc.frames_of(3).size(), before5 = pc.frames_of(5).size();
  pc.request(4, 2, "chat.send", {{"workspaceId", pc.ws.id}, {"text", "Salut"}});
  ASSERT_TRUE(test::eventually([&] { return pc.has_event(4); }));
  // The old channel 3 is gone: a request on the id is served by the new, fresh session.
  EXPECT_EQ(pc.request(3, 9, "ping")["result"], "pong");
  auto frames3 = pc.frames_of(3);
  ASSERT_EQ(frames3.size(), before3 + 1);
  EXPECT_EQ(frames3.back()["id"], 9);
  EXPECT_EQ(pc.frames_of(5).size(), before5);
  EXPECT_TRUE(pc.frames_of(42).empty());
}

TEST(Relay, TheEndOfTheLinkClosesEveryChannel) {
  Linked pc;
  pc.go_online();
  pc.relay.send(0, FakeRelay::opened(1));
  pc.request(1, 1, "session.hello", {{"lastEventId", 0}});
  std::size_t receivers = pc.core.inner().notices.receiver_count();
  pc.relay.close(0);
  EXPECT_EQ(pc.outcome(), "");
  // The channel's forwarder has let go of its subscription.
  EXPECT_TRUE(test::eventually([&] { return pc.core.inner().notices.receiver_count() < receivers; }));
}

TEST(Relay, AChannelOpenedAfterTheLastOneClosedIsServed) {
  Linked pc;
  pc.go_online();
  pc.relay.send(0, FakeRelay::opened(100));
  EXPECT_EQ(pc.request(100, 1, "ping")["result"], "pong");
  pc.relay.send(0, FakeRelay::closed(100));
  // Long enough for the closed channel's pump to be gone: the link must outlive it.
  std::this_thread::sleep_for(200ms);
  pc.relay.send(0, FakeRelay::opened(101));
  EXPECT_EQ(pc.request(101, 1, "ping")["result"], "pong");
}

// Pings whose ids are as long as `id_bytes` on `channel`, until the link ends (true) or
// `most` were sent: each reply repeats its id.
bool flood_until_the_link_ends(Linked& pc, std::uint64_t channel, std::size_t id_bytes,
                               int most) {
  const std::string id(id_bytes, 'x');
  for (int i = 0; i < most; ++i) {
    if (pc.session.valid() && pc.session.wait_for(0s) == std::future_status::ready) return true;
    pc.relay.send(0, FakeRelay::frame(channel, Json{{"id", id}, {"method", "ping"}}.dump()));
    std::this_thread::sleep_for(1ms);
  }
  return pc.session.valid() && pc.session.wait_for(30s) == std::future_status::ready;
}

TEST(Relay, ALinkWhoseRelayStopsReadingEndsPastTheBound) {
  Linked pc;
  pc.core.inner().output_bound = 256 * 1024;
  pc.go_online();
  pc.relay.send(0, FakeRelay::opened(1));
  EXPECT_EQ(pc.request(1, 1, "ping")["result"], "pong");
  pc.relay.stall(0);
  // Far less than the socket buffers and the bound hold in all, were nothing bounded.
  ASSERT_TRUE(flood_until_the_link_ends(pc, 1, 64 * 1024, 2000));
  EXPECT_EQ(pc.outcome(), "more than 262144 bytes wait to be written");
}

TEST(Relay, TheLinkIsMadeAgainAfterItEndedUnderAStalledRelay) {
  test::LogCapture log("pelko_core::relay");
  Linked pc;
  pc.core.inner().output_bound = 256 * 1024;
  ScriptedClock clock;
  clock.stop_after = 2;
  std::future<void> serving =
      asio::co_spawn(asio::make_strand(pc.io), serve(pc.core, clock), asio::use_future);
  ASSERT_TRUE(pc.relay.wait_texts(0, 1));
  pc.relay.send(0, FakeRelay::opened(1));
  EXPECT_EQ(pc.request(1, 1, "ping")["result"], "pong");
  pc.relay.stall(0);
  const std::string id(64 * 1024, 'x');
  for (int i = 0; i < 2000 && pc.relay.texts_of(1).empty(); ++i) {
    pc.relay.send(0, FakeRelay::frame(1, Json{{"id", id}, {"method", "ping"}}.dump()));
    std::this_thread::sleep_for(1ms);
  }
  // Linked again, as after any loss: the hello on a new connection, served.
  ASSERT_TRUE(pc.relay.wait_texts(1, 1));
  EXPECT_TRUE(Json::parse(pc.relay.texts_of(1)[0])["method"] == "relay.pc");
  pc.relay.close(1);
  ASSERT_EQ(serving.wait_for(30s), std::future_status::ready);
  EXPECT_THROW(serving.get(), Error);  // the scripted clock's end
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN relay: more than 262144 bytes wait to be written"),
            lines.end());
}

// The keep-alive settings of this process's TCP socket from `local` to `remote` (ports).
std::optional<std::array<int, 4>> keep_alive_between(std::uint16_t local, std::uint16_t remote) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in mine{}, theirs{};
    socklen_t n = sizeof mine, m = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &m) != 0 ||
        mine.sin_family != AF_INET || ntohs(mine.sin_port) != local ||
        ntohs(theirs.sin_port) != remote)
      continue;
    std::array<int, 4> got{};
    socklen_t size = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &got[0], &size);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &got[1], &size);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &got[2], &size);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &got[3], &size);
    return got;
  }
  return std::nullopt;
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(Relay, TheLinksSocketProbesAVanishedRelay) {
  Linked pc;
  pc.go_online();
  std::uint16_t relay_port = port_of(pc.relay.server_url());
  EXPECT_EQ(keep_alive_between(port_of(pc.relay.peer(0)), relay_port),
            (std::array<int, 4>{1, 60, 10, 6}));
}

TEST(Relay, ARemoteClientReachesThePcThroughTheRelay) {
  Linked pc;
  pc.go_online();
  std::vector<std::string> notices;
  std::mutex m;
  auto remote = pc.run(client::RemoteClient::open(pc.relay.server_url(), "jeton-du-compte",
                                                  pc.core.pc_id(), [&](const std::string& n) {
                                                    std::lock_guard lock(m);
                                                    notices.push_back(n);
                                                  }));
  EXPECT_EQ(pc.run(remote->call("ping", nullptr)), "pong");
  EXPECT_TRUE(pc.run(remote->call("session.hello", {{"lastEventId", 0}})).is_object());
  auto pcs = pc.run(client::online_pcs(pc.relay.server_url(), "jeton-du-compte"));
  ASSERT_EQ(pcs.size(), 1u);
  EXPECT_EQ(pcs[0].pc_id, pc.core.pc_id());
}

}  // namespace
}  // namespace pelko::relay
