/*
 * Carries WebSocket messages over TLS or plain TCP behind one Socket type, whose Impl holds either
 * kind of stream in a variant that the operations visit. A connection starts in Listener::accept,
 * whose Incoming is then upgraded by accept_tls or accept_plain, or in connect, which parses the
 * URL and dials. Both ways end in the same order: TCP, TLS if asked for, configure, WebSocket
 * handshake, and only then a Socket. Each connection has its own strand, on which its handshakes
 * run and its operations must be started. Library calls report through error codes, which check
 * turns into exceptions.
 */
#include "core/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/base/async.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"

namespace pelko::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

using TcpSocket = tcp::socket;
using TlsWs = websocket::stream<ssl::stream<TcpSocket>>;
using PlainWs = websocket::stream<TcpSocket>;

// Library errors become the core's errors, with the library's text.
void check(const beast::error_code& ec) {
  if (ec) throw Error(ec.message());
}

// An IPv6 address is bracketed to keep its colons apart from the port's: ::1 with port 443 gives
// "[::1]:443".
std::string address_of(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// Whole messages of up to the limit, each text sent as one frame, no compression. No idle
// limit; but a closing handshake (also the one the layer starts when a peer breaks the
// protocol) gives up after a while, so that a peer that stops reading cannot keep a failed
// connection, and its session, open.
template <class Ws>
void configure(Ws& ws) {
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
  ws.text(true);
  // Set before the WebSocket handshake, so that the handshake limit covers the opening one as well
  // as the closing one.
  websocket::stream_base::timeout limits;
  limits.handshake_timeout = kHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
}

}  // namespace

struct Socket::Impl {
  // The pack starts with an in_place_index that picks the variant's alternative, followed by that
  // stream's own arguments, so the stream is built in place: around an accepted socket on the
  // server side, or from a strand, still unconnected, on the client side.
  template <class... A>
  Impl(std::string peer, TlsContext tls, A&&... stream) : ws(std::forward<A>(stream)...),
                                                            tls(std::move(tls)),
                                                            peer(std::move(peer)) {}
  std::variant<TlsWs, PlainWs> ws;
  TlsContext tls;  // the streams refer to it
  std::string peer;
  // Shared by successive reads, which is why only one receive may be under way at a time.
  beast::flat_buffer buffer;

  // The two streams have different types, so the executor is wrapped in the common any_io_executor
  // for the visit to have one return type.
  asio::any_io_executor executor() {
    return std::visit([](auto& s) { return asio::any_io_executor(s.get_executor()); }, ws);
  }
};

// The upgrade moves the socket out, so an Incoming serves for one upgrade; the peer text is copied
// and stays readable.
struct Incoming::Impl {
  TcpSocket socket;
  std::string peer;
};

struct Listener::Impl {
  tcp::acceptor acceptor;
};

namespace {

template <class Ws>
awaitable<Message> read_message(Ws& ws, beast::flat_buffer& buffer) {
  // A read appends to the buffer: without this, a message would begin with the bytes of the one
  // before it.
  buffer.clear();
  beast::error_code ec;
  co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
  // An orderly end is a result and not an error: a default Message has kind Close and no data.
  // Other failures throw through check.
  if (ec == websocket::error::closed || ec == asio::error::eof) co_return Message{};
  check(ec);
  Message m;
  m.kind = ws.got_text() ? Message::Kind::Text : Message::Kind::Binary;
  m.data = beast::buffers_to_string(buffer.data());
  co_return m;
}

template <class Ws>
awaitable<void> write_text(Ws& ws, const std::string& text) {
  beast::error_code ec;
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  check(ec);
}

template <class Ws>
awaitable<void> close_ws(Ws& ws) {
  beast::error_code ec;
  co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
  check(ec);
}

// Serves both kinds of server connection: a non-null `tls` selects the TLS branch. It must run on
// the connection's strand. If a step throws, `impl` is the last owner of the moved socket, and
// releasing it closes the connection.
awaitable<Socket> upgrade(std::shared_ptr<Incoming::Impl> in, TlsContext tls) {
  beast::error_code ec;
  std::shared_ptr<Socket::Impl> impl;
  if (tls) {
    impl = std::make_shared<Socket::Impl>(in->peer, tls, std::in_place_index<0>,
                                          std::move(in->socket), *tls);
    auto& ws = std::get<TlsWs>(impl->ws);
    // TLS comes first because the client's WebSocket request arrives inside the encrypted stream.
    co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                             asio::redirect_error(use_awaitable, ec));
    check(ec);
    configure(ws);
    co_await ws.async_accept(asio::redirect_error(use_awaitable, ec));
    check(ec);
  } else {
    impl = std::make_shared<Socket::Impl>(in->peer, nullptr, std::in_place_index<1>,
                                          std::move(in->socket));
    auto& ws = std::get<PlainWs>(impl->ws);
    configure(ws);
    co_await ws.async_accept(asio::redirect_error(use_awaitable, ec));
    check(ec);
  }
  co_return Socket(std::move(impl));
}

// The host is kept without IPv6 brackets, the port as text for the resolver, and the target always
// starts with "/".
struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Url parse_url(const std::string& url) {
  Url u;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    u.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    fail("adresse WebSocket invalide : {}", url);
  }
  std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.front() == '?') u.target.insert(0, "/");
  std::size_t colon = authority.rfind(':');
  bool bracketed = authority.starts_with('[');
  // In a bracketed host, a colon before the "]" belongs to the address. "[::1]" has its last colon
  // at 2 and its "]" at 4, so it has no port and takes the default.
  if (colon != std::string_view::npos && (!bracketed || authority.find(']') < colon)) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
    u.port = u.tls ? "443" : "80";
  }
  if (u.host.starts_with('[') && u.host.ends_with(']')) u.host = u.host.substr(1, u.host.size() - 2);
  if (u.host.empty()) fail("adresse WebSocket invalide : {}", url);
  return u;
}

awaitable<Socket> dial(asio::any_io_executor strand, Url u, TlsContext tls) {
  beast::error_code ec;
  tcp::resolver resolver(strand);
  auto endpoints =
      co_await resolver.async_resolve(u.host, u.port, asio::redirect_error(use_awaitable, ec));
  check(ec);
  std::string peer = u.host + ":" + u.port;
  // Puts back the brackets that parse_url removed. The port is always written, even a default one:
  // "::1" and "80" give "[::1]:80".
  std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  host_header += ":" + u.port;

  std::shared_ptr<Socket::Impl> impl;
  if (u.tls) {
    if (!tls) fail("wss:// demande une configuration TLS");
    impl = std::make_shared<Socket::Impl>(peer, tls, std::in_place_index<0>, strand, *tls);
    auto& ws = std::get<TlsWs>(impl->ws);
    // Tries the resolved endpoints in turn until one connects; `ec` is set if none does.
    co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints,
                                 asio::redirect_error(use_awaitable, ec));
    check(ec);
    // The name goes in the hello (SNI) and is what the certificate must carry when the
    // context checks peers.
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), u.host.c_str()))
      fail("nom de serveur refusé par TLS : {}", u.host);
    // Runs during the handshake below, so it has to be installed first.
    ws.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
    co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                             asio::redirect_error(use_awaitable, ec));
    check(ec);
    configure(ws);
    co_await ws.async_handshake(host_header, u.target, asio::redirect_error(use_awaitable, ec));
    check(ec);
  } else {
    impl = std::make_shared<Socket::Impl>(peer, nullptr, std::in_place_index<1>, strand);
    auto& ws = std::get<PlainWs>(impl->ws);
    co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints,
                                 asio::redirect_error(use_awaitable, ec));
    check(ec);
    configure(ws);
    co_await ws.async_handshake(host_header, u.target, asio::redirect_error(use_awaitable, ec));
    check(ec);
  }
  co_return Socket(std::move(impl));
}

}  // namespace

// ---- Socket

asio::any_io_executor Socket::executor() const { return impl_->executor(); }

// The reference points into the Impl, so it is valid only while something still holds that Impl.
const std::string& Socket::peer() const { return impl_->peer; }

awaitable<Message> Socket::receive() {
  // Keeps the stream and buffer alive through the read even if the Socket is destroyed meanwhile.
  // The copy is made when the awaitable first runs, so the Socket must live until then.
  auto impl = impl_;
  co_return co_await std::visit([&](auto& ws) { return read_message(ws, impl->buffer); }, impl->ws);
}

// `text` is taken by value because write_text and the library only refer to it: this coroutine's
// frame holds it until the write ends.
awaitable<void> Socket::send_text(std::string text) {
  auto impl = impl_;
  co_await std::visit([&](auto& ws) { return write_text(ws, text); }, impl->ws);
}

awaitable<std::optional<Message>> Socket::receive_within(
    std::chrono::steady_clock::duration limit) {
  auto impl = impl_;
  auto timer = std::make_shared<asio::steady_timer>(impl->executor(), limit);
  // Shared with the timer's handler, which may run after this coroutine has finished.
  auto expired = std::make_shared<bool>(false);
  timer->async_wait([impl, expired](beast::error_code ec) {
    // An error here means the timer was cancelled because the read ended first.
    if (ec) return;
    *expired = true;
    // Closing the TCP socket directly, without a closing handshake, is what makes the pending read
    // complete.
    std::visit([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
    }, impl->ws);
  });
  try {
    Message m = co_await receive();
    timer->cancel();
    // A message that arrives just as the time runs out is dropped: the connection is already
    // closed, and none tells the caller so.
    if (*expired) co_return std::nullopt;
    co_return m;
  } catch (...) {
    timer->cancel();
    // The read failed because of the timer's own close, so this is a timeout; other failures are
    // passed on.
    if (*expired) co_return std::nullopt;
    throw;
  }
}

awaitable<void> Socket::ping() {
  auto impl = impl_;
  co_await std::visit(
      [](auto& ws) -> awaitable<void> {
        beast::error_code ec;
        co_await ws.async_ping({}, asio::redirect_error(use_awaitable, ec));
        check(ec);
      },
      impl->ws);
}

awaitable<void> Socket::close() {
  auto impl = impl_;
  co_await std::visit([](auto& ws) { return close_ws(ws); }, impl->ws);
}

// Touches the socket directly, so call it on the strand. It throws at the first option refused,
// leaving those before it set.
void Socket::keep_alive(const KeepAlive& settings) {
  std::visit(
      [&](auto& ws) {
        auto& tcp_socket = beast::get_lowest_layer(ws);
        beast::error_code ec;
        tcp_socket.set_option(asio::socket_base::keep_alive(true), ec);
        check(ec);
        int fd = tcp_socket.native_handle();
        // With idle 60 s, interval 10 s and 3 probes, a vanished peer is noticed after about 60 +
        // 3 × 10 = 90 s.
        const std::pair<int, int> options[] = {
            {TCP_KEEPIDLE, static_cast<int>(settings.idle.count())},
            {TCP_KEEPINTVL, static_cast<int>(settings.interval.count())},
            {TCP_KEEPCNT, settings.probes},
        };
        for (const auto& [name, value] : options)
          if (::setsockopt(fd, IPPROTO_TCP, name, &value, sizeof value) != 0)
            files::throw_errno("TCP keep-alive");
      },
      impl_->ws);
}

// Unlike the other operations, this accepts a default-constructed Socket and may be called off the
// strand: the close is posted there, with the Impl kept alive until it has run.
void Socket::abort() {
  if (!impl_) return;
  asio::post(impl_->executor(), [impl = impl_] {
    beast::error_code ec;
    std::visit([&](auto& ws) { beast::get_lowest_layer(ws).close(ec); }, impl->ws);
  });
}

// ---- Incoming and Listener

asio::any_io_executor Incoming::executor() const { return impl_->socket.get_executor(); }

const std::string& Incoming::peer() const { return impl_->peer; }

Listener Listener::bind(const asio::any_io_executor& executor, const std::string& address,
                       std::uint16_t port) {
  beast::error_code ec;
  // Takes a literal IPv4 or IPv6 address; a host name is an error.
  auto ip = asio::ip::make_address(address, ec);
  check(ec);
  tcp::endpoint endpoint(ip, port);
  Listener l;
  l.impl_ = std::make_shared<Impl>(Impl{tcp::acceptor(executor)});
  auto& a = l.impl_->acceptor;
  // Each step runs only if the one before succeeded, so `ec` keeps the first error for the single
  // check. Address reuse has to be set before the bind to count.
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  check(ec);
  return l;
}

// Asks the socket itself, so after a bind to port 0 this is the port the system chose.
std::uint16_t Listener::port() const { return impl_->acceptor.local_endpoint().port(); }

awaitable<Incoming> Listener::accept() {
  auto impl = impl_;
  // One strand per connection: its handlers never overlap, while different connections can
  // progress in parallel. The socket is created on it.
  auto strand = asio::make_strand(async::base_executor(impl->acceptor.get_executor()));
  beast::error_code ec;
  TcpSocket socket = co_await impl->acceptor.async_accept(
      asio::any_io_executor(strand), asio::redirect_error(use_awaitable, ec));
  check(ec);
  tcp::endpoint remote = socket.remote_endpoint(ec);
  // The peer may already have gone, which must not fail the accept; its name is then "?".
  std::string peer = ec ? std::string("?") : address_of(remote);
  co_return Incoming(std::make_shared<Incoming::Impl>(Incoming::Impl{std::move(socket), peer}));
}

// ---- Upgrades and connections

awaitable<Socket> accept_tls(Incoming incoming, TlsContext tls) {
  auto in = incoming.impl();
  // Spawned on the connection's strand because the caller may be running elsewhere; the Socket or
  // the exception comes back through this co_await.
  co_return co_await asio::co_spawn(incoming.executor(), upgrade(in, std::move(tls)), use_awaitable);
}

awaitable<Socket> accept_plain(Incoming incoming) {
  auto in = incoming.impl();
  // The null context selects the plain branch of upgrade.
  co_return co_await asio::co_spawn(incoming.executor(), upgrade(in, nullptr), use_awaitable);
}

awaitable<Socket> connect(const asio::any_io_executor& executor, const std::string& url,
                          TlsContext tls) {
  // Parsed before anything is opened, so a bad address throws without network traffic. `url` and
  // `executor` are references first read when the awaitable runs, so they must live until then.
  Url u = parse_url(url);
  asio::any_io_executor strand = asio::make_strand(async::base_executor(executor));
  co_return co_await asio::co_spawn(strand, dial(strand, std::move(u), std::move(tls)),
                                    use_awaitable);
}

}  // namespace pelko::ws
