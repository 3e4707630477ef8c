// The RPC server's door over loopback TLS WebSockets, with the WebSocket layer's own client:
// binding (and waiting for the port), connections, and clients that read slowly or badly.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/log.hpp"
#include "core/server.hpp"
#include "core/websocket.hpp"
#include "support/agents_fixture.hpp"
#include "support/netns.hpp"

namespace pelko::server {
namespace {

namespace asio = boost::asio;
using test::eventually;

// Records the log while it lives.
struct LogCapture {
  LogCapture() {
    log::set_sink([this](log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex);
      lines.emplace_back(std::string(log::level_name(level)) + " " + std::string(message));
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  std::vector<std::string> with(const std::string& part) {
    std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) found.push_back(l);
    return found;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The rig's core served on a loopback port the system chooses.
struct Door : test::AgentsRig {
  // The watchers start with the server: the project's onboarding and the local model are
  // not what these tests look at, so there is no onboarding to do and no model to fetch.
  Door() {
    core.inner().rpc_port = 0;
    core.inner().local.models.clear();
    core.state()->to_onboard.clear();
  }
  ~Door() { stop_sessions(); }

  std::promise<std::uint16_t> bound;
  std::future<std::uint16_t> bound_port = bound.get_future();
  std::uint16_t port = 0;
  ws::TlsContext client_tls = [] {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_verify_mode(asio::ssl::verify_none);  // the test knows whom it talks to
    return tls;
  }();

  void start(std::chrono::milliseconds retry = std::chrono::seconds(2)) {
    ServeOptions options;
    options.address = "127.0.0.1";
    options.retry_delay = retry;
    options.on_bound = [this](std::uint16_t p) { bound.set_value(p); };
    asio::co_spawn(io, serve(core, options), asio::detached);
  }
  void wait_bound() {
    ASSERT_EQ(bound_port.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    port = bound_port.get();
  }

  template <class T>
  T on(ws::Socket& s, asio::awaitable<T> op) {
    auto f = asio::co_spawn(s.executor(), std::move(op), asio::use_future);
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw Error("the client hung");
    return f.get();
  }
  ws::Socket connect() {
    return run(ws::connect(io.get_executor(), "wss://127.0.0.1:" + std::to_string(port) + "/",
                           client_tls));
  }
  std::string receive(ws::Socket& s) {
    ws::Message m = on(s, s.receive());
    EXPECT_EQ(m.kind, ws::Message::Kind::Text);
    return m.data;
  }
  void send(ws::Socket& s, std::string text) { on(s, s.send_text(std::move(text))); }
  // The reply to one request, the notifications before it skipped.
  Json call(ws::Socket& s, const std::string& method, const Json& params = Json::object()) {
    send(s, Json{{"id", "r"}, {"method", method}, {"params", params}}.dump());
    for (;;) {
      Json frame = Json::parse(receive(s));
      if (frame.contains("id")) return frame;
    }
  }
  // A connection paired and listening to the notices.
  ws::Socket listening() {
    ws::Socket s = connect();
    std::string token = core.state()->pairing_token;
    EXPECT_TRUE(call(s, "auth.pair", {{"token", token}, {"deviceName", "t"}}).contains("result"));
    EXPECT_TRUE(call(s, "session.hello").contains("result"));
    return s;
  }
};

TEST(Door, WaitsForThePortThenServesOnIt) {
  Door d;
  LogCapture log;
  std::optional<ws::Listener> taken = ws::Listener::bind(d.io.get_executor(), "127.0.0.1", 0);
  std::uint16_t port = taken->port();
  d.core.inner().rpc_port = port;
  d.start(std::chrono::milliseconds(10));
  std::string warning = "WARN port " + std::to_string(port) + " unavailable (";
  ASSERT_TRUE(eventually([&] { return log.with(warning).size() >= 3; }));
  EXPECT_TRUE(log.with(warning)[0].ends_with("), retrying")) << log.with(warning)[0];
  EXPECT_TRUE(log.with("listening").empty());
  EXPECT_NE(d.bound_port.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  taken.reset();
  d.wait_bound();
  EXPECT_EQ(d.port, port);
  EXPECT_EQ(log.with("listening"),
            std::vector<std::string>{"INFO RPC server listening on 127.0.0.1:" +
                                     std::to_string(port)});
  ws::Socket s = d.connect();
  EXPECT_EQ(d.call(s, "ping")["result"], "pong");
}

TEST(Door, PortZeroBecomesTheCoresPort) {
  Door d;
  d.start();
  d.wait_bound();
  EXPECT_NE(d.port, 0);
  EXPECT_EQ(d.core.inner().rpc_port.load(), d.port);
  ws::Socket s = d.connect();
  d.send(s, R"({"id":1,"method":"ping"})");
  d.send(s, R"({"id":2,"method":"ping"})");
  EXPECT_EQ(d.receive(s), R"({"id":1,"jsonrpc":"2.0","result":"pong"})");
  EXPECT_EQ(d.receive(s), R"({"id":2,"jsonrpc":"2.0","result":"pong"})");
}

TEST(Door, AClientThatStopsReadingDoesNotHoldUpAnother) {
  Door d;
  d.start();
  d.wait_bound();
  ws::Socket stalled = d.listening();
  ws::Socket reader = d.listening();

  // Far more than the socket buffers of one connection hold: the stalled client's writer
  // waits while its queue grows.
  constexpr int kNotices = 300;
  const std::string piece(64 * 1024, 'x');
  for (int i = 0; i < kNotices; ++i)
    d.core.send_live(live::ChatDelta{d.ws.id, "chef", "Chef", std::to_string(i), piece});

  auto lives = [&](ws::Socket& s) {
    std::vector<std::string> streams;
    while (streams.size() < kNotices) {
      Json frame = Json::parse(d.receive(s));
      if (frame["method"] == "live") streams.push_back(frame["params"]["streamId"]);
    }
    return streams;
  };
  std::vector<std::string> expected;
  for (int i = 0; i < kNotices; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(lives(reader), expected);
  EXPECT_EQ(lives(stalled), expected);  // nothing lost meanwhile, nothing out of order
}

TEST(Door, AReadErrorEndsTheConnectionAndItsForwarder) {
  Door d;
  d.start();
  d.wait_bound();
  std::size_t before = d.core.inner().notices.receiver_count();
  ws::Socket s = d.listening();
  EXPECT_EQ(d.core.inner().notices.receiver_count(), before + 1);
  // The client reads on, as clients do, until the server ends the connection.
  auto reading = [](ws::Socket s) -> asio::awaitable<bool> {
    try {
      while ((co_await s.receive()).kind != ws::Message::Kind::Close) {
      }
    } catch (const std::exception&) {
    }
    co_return true;
  };
  auto ended = asio::co_spawn(s.executor(), reading(s), asio::use_future);
  d.send(s, "\xff\xfe");  // a text message that is not UTF-8
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return d.core.inner().notices.receiver_count() == before; }));
}

}  // namespace
}  // namespace pelko::server

// The watchers the server starts would reach the network if anything were set for them:
// these tests run on loopback alone.
int main(int argc, char** argv) {
  pelko::test::isolate_network(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
