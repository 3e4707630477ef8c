// WebSockets, server and client side, over TLS or plain TCP, behind a small interface: the
// WebSocket library stays inside this module's source (it is heavy to compile).
//
// A Socket lives on its own strand: every operation on it is started from that strand (run
// the tasks that use it there, see `executor()`). One receive and one send may be under way
// at the same time; pings are answered by the layer itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio::ssl {
class context;
}

namespace pelko::ws {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// The limit of one incoming message, in bytes.
inline constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;
// How long an opening or closing WebSocket handshake may take.
inline constexpr std::chrono::seconds kHandshakeLimit{30};

// TCP keep-alive probes: after `idle` without traffic, one probe every `interval`; `probes`
// unanswered ones end the connection (its reads fail).
struct KeepAlive {
  std::chrono::seconds idle;
  std::chrono::seconds interval;
  int probes;
};

struct Message {
  enum class Kind {
    Text,
    Binary,
    Close,  // a close frame, or the end of the stream
  };
  Kind kind = Kind::Close;
  std::string data;
};

class Socket {
 public:
  Socket() = default;

  // The strand the socket's operations run on.
  boost::asio::any_io_executor executor() const;
  // The peer's address and port, as "127.0.0.1:40512".
  const std::string& peer() const;

  // The next message. A protocol fault, a message over the limit, invalid UTF-8 in a text
  // message, a reset connection or a TLS fault throws.
  awaitable<Message> receive();
  // The same within `limit`; none when the time ran out first, and the connection is then
  // aborted (a read cut short leaves nothing to resume).
  awaitable<std::optional<Message>> receive_within(std::chrono::steady_clock::duration limit);
  // One text message, flushed.
  awaitable<void> send_text(std::string text);
  // A ping frame (the peer's layer answers it with a pong, which is not surfaced).
  awaitable<void> ping();
  // Turns on TCP keep-alive, so that a peer that vanished without a reset is noticed. Throws
  // an Error with the system's message.
  void keep_alive(const KeepAlive& settings);
  // Sends a close frame (normal closure) and waits for the peer's.
  awaitable<void> close();
  // Closes the connection at once, without a close frame; pending operations fail.
  void abort();

  struct Impl;
  explicit Socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A TCP connection just accepted, not yet upgraded.
class Incoming {
 public:
  Incoming() = default;
  // The strand the connection will live on: upgrade it from there.
  boost::asio::any_io_executor executor() const;
  const std::string& peer() const;

  struct Impl;
  explicit Incoming(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class Listener {
 public:
  // Binds `address`:`port` (0: the system chooses) with address reuse and listens. Throws
  // an Error with the system's message.
  static Listener bind(const boost::asio::any_io_executor& executor, const std::string& address,
                       std::uint16_t port);
  std::uint16_t port() const;
  // The next connection, each on a strand of its own over the listener's executor.
  awaitable<Incoming> accept();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Server side: the TLS handshake with `tls`, then the WebSocket handshake.
awaitable<Socket> accept_tls(Incoming incoming, TlsContext tls);
// Server side without TLS (test servers standing in for a relay).
awaitable<Socket> accept_plain(Incoming incoming);

// Client side: "ws://host[:port][/path]" or "wss://..." (then TLS with `tls`, the server's
// name sent and checked when `tls` verifies peers). Runs on a new strand over `executor`.
// Another scheme throws.
awaitable<Socket> connect(const boost::asio::any_io_executor& executor, const std::string& url,
                          TlsContext tls);

}  // namespace pelko::ws
