// Test support: a relay server on loopback, over plain ws or over wss with a test root. It
// links PCs ("relay.pc"), lists them ("relay.pcs") and relays each client ("relay.client") to
// its PC through a numbered channel, as a real relay does; tests can also script either side
// by hand (answers, raw frames, pings, closes) and read every text each side sent.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "core/websocket.hpp"
#include "support/temp.hpp"

namespace pelko::test {

// A CA and a server certificate for 127.0.0.1 signed by it, made with the openssl tool.
struct TestPki {
  TempDir dir;
  std::string root_pem;  // the CA certificate, to trust on the client side
  ws::TlsContext server;
  TestPki();
};

class FakeRelay {
 public:
  struct Options {
    bool tls = false;
    std::string token = "jeton-du-compte";
  };
  // One connection as the relay sees it.
  enum class Role { Unknown, Pc, Client, Lister };

  explicit FakeRelay(Options options);
  FakeRelay() : FakeRelay(Options{}) {}
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // The server address to set ("http://127.0.0.1:PORT" or "https://…").
  std::string server_url() const;
  // The CA to trust for the wss relay (empty for plain ws).
  const std::string& root_pem() const;

  // Replaces the answer to the next PC hello (else: {"id":1,"jsonrpc":"2.0","result":true}
  // for the right token, an error otherwise); nullopt: no answer at all.
  void answer_next_pc_hello(std::optional<std::string> text);
  // The same for client hellos (else: accepted when the token is right; the PC need not be
  // linked, a test can then play it by hand).
  void answer_next_client_hello(std::optional<std::string> text);
  // Replaces the answer to "relay.pcs" (else the linked PCs).
  void answer_pcs_with(std::string text);

  // Every text the connection sent, in order, connections numbered from 0 in accept order.
  std::vector<std::string> texts_of(std::size_t connection);
  // Waits until the connection sent at least `count` texts (true) or 20 s passed (false).
  bool wait_texts(std::size_t connection, std::size_t count);
  // Waits until `count` connections have been accepted.
  bool wait_connections(std::size_t count);
  // Waits until the connection has ended (the peer closed it or it broke).
  bool wait_ended(std::size_t connection);
  Role role(std::size_t connection);

  // Raw traffic towards one connection.
  void send(std::size_t connection, std::string text);
  void ping(std::size_t connection);
  // A close frame, then the connection goes.
  void close(std::size_t connection);
  // The relay stops reading the connection (after the message it may be reading), as a
  // relay that hangs: what the peer sends piles up in the socket buffers.
  void stall(std::size_t connection);
  // The peer's address and port, as "127.0.0.1:40512".
  std::string peer(std::size_t connection);

  // The frames a relay sends a PC.
  static std::string opened(std::uint64_t channel);
  static std::string frame(std::uint64_t channel, const std::string& text);
  static std::string closed(std::uint64_t channel);

 private:
  struct Conn;
  boost::asio::awaitable<void> accept_all();
  boost::asio::awaitable<void> upgrade(ws::Incoming incoming);
  boost::asio::awaitable<void> serve(std::shared_ptr<Conn> conn);
  void on_text(Conn& conn, const std::string& text);
  void on_end(Conn& conn);
  void push(Conn& conn, int kind, std::string text);
  bool wait_for(const std::function<bool()>& done);

  Options options_;
  std::unique_ptr<TestPki> pki_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  ws::Listener listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::optional<std::optional<std::string>> pc_answer_, client_answer_;
  std::optional<std::string> pcs_answer_;
  std::uint64_t next_channel_ = 1;
  std::thread thread_;
};

}  // namespace pelko::test
