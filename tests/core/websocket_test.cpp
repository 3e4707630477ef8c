// The WebSocket layer on its own: a plain server and client over loopback, and the client's
// addresses. (The TLS road is the RPC server's, tested with it.)
#include "core/websocket.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/error.hpp"

namespace pelko::ws {
namespace {

namespace asio = boost::asio;

// Runs the io_context on a second thread so that the test's own thread can block on results.
// `thread` is declared last because it uses `io` as soon as it starts.
struct Loop {
  asio::io_context io;
  // Without this guard `run` would return as soon as no work was pending, and later tasks would
  // never run.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    // The guard keeps `run` going, so joining without stopping first would wait forever.
    io.stop();
    thread.join();
  }
  template <class T>
  T run(const asio::any_io_executor& ex, asio::awaitable<T> op) {
    // Call this from the test's thread only: on the loop's thread, the wait would block the very
    // task it waits for.
    auto f = asio::co_spawn(ex, std::move(op), asio::use_future);
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw Error("the task hung");
    // Rethrows what the task threw, which is how `EXPECT_THROW` sees a failed connection.
    return f.get();
  }
};

// Echoes every text message with the path it was asked for, until the client closes.
asio::awaitable<std::vector<Message::Kind>> echo_once(Listener listener) {
  Incoming incoming = co_await listener.accept();
  Socket s = co_await accept_plain(incoming);
  std::vector<Message::Kind> seen;
  for (;;) {
    Message m = co_await s.receive();
    seen.push_back(m.kind);
    if (m.kind == Message::Kind::Close) co_return seen;
    co_await s.send_text("echo " + m.data);
  }
}

TEST(WebSocket, PlainClientAndServerTalkUntilTheClientCloses) {
  Loop loop;
  // Port 0 lets the system choose a free port, so the address is built from `port()` afterwards.
  Listener listener = Listener::bind(loop.io.get_executor(), "127.0.0.1", 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(listener.port()) + "/v2?x=1";
  // Started before the client, whose blocking connect needs the server to answer the handshake.
  auto served = asio::co_spawn(loop.io, echo_once(listener), asio::use_future);

  Socket client = loop.run(loop.io.get_executor(), connect(loop.io.get_executor(), url, nullptr));
  EXPECT_EQ(client.peer(), "127.0.0.1:" + std::to_string(listener.port()));
  loop.run(client.executor(), client.send_text("é"));
  Message back = loop.run(client.executor(), client.receive());
  EXPECT_EQ(back.kind, Message::Kind::Text);
  EXPECT_EQ(back.data, "echo é");
  loop.run(client.executor(), client.close());
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(served.get(), (std::vector{Message::Kind::Text, Message::Kind::Close}));
}

TEST(WebSocket, OnlyWebSocketAddressesAreDialled) {
  Loop loop;
  // In turn: another scheme, no scheme, no host before the path, and no host at all.
  for (const char* url : {"https://127.0.0.1/", "127.0.0.1:80", "ws:///path", "wss://"}) {
    EXPECT_THROW(loop.run(loop.io.get_executor(), connect(loop.io.get_executor(), url, nullptr)),
                 Error)
        << url;
  }
}

}  // namespace
}  // namespace pelko::ws
