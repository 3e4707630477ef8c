#include "core/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/base/error.hpp"
#include "core/base/log.hpp"

namespace pelko::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// What a client may send ahead while its request is handled; past it the watch only waits.
constexpr std::size_t kWatchedBytes = 64 * 1024;

Request to_request(const bhttp::request<bhttp::string_body>& req) {
  Request out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(std::move(name), std::string(field.value()));
  }
  out.body = req.body();
  return out;
}

bhttp::response<bhttp::string_body> to_response(Response r, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
  res.set(bhttp::field::server, "pelko");
  if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// Reads whatever the client sends while its request is being handled, keeping it in the
// connection's buffer for the next request; returns at the end of the stream or on a read
// error, that is when nobody is left to take the answer.
template <class Stream>
asio::awaitable<void> watch_peer(Stream& socket, beast::flat_buffer& buffer) {
  while (buffer.size() < kWatchedBytes) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096),
                                                   asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return;
  }
  asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

void end_connection(tcp::socket& socket) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}
void end_connection(beast::test::stream&) {}

// One connection: requests read and answered in turn while the client keeps it alive.
template <class Stream>
asio::awaitable<void> serve_connection(Stream socket, Handler handler) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kMaxBody);
      co_await bhttp::async_read(socket, buffer, parser, asio::use_awaitable);
      auto req = parser.release();
      bool keep_alive = req.keep_alive();
      Request request = to_request(req);
      request.peer_closed = [&socket, &buffer] { return watch_peer(socket, buffer); };
      auto handling = handler(std::move(request));
      Response r = co_await std::move(handling);
      co_await bhttp::async_write(socket, to_response(std::move(r), req.version(), keep_alive),
                                  asio::use_awaitable);
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // The peer went away or sent something that is not HTTP: the connection just ends.
  }
  end_connection(socket);
}

// Errors after which the listener accepts nothing any more; any other failure (no file
// descriptor left, a connection reset before it was taken) passes.
bool listener_gone(const beast::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Handler handler, std::string log_target,
                                  std::function<void(const std::string&)> on_stop) {
  std::string why;
  try {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(
          asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(tcp::socket(std::move(socket)), handler),
                       asio::detached);
        continue;
      }
      if (listener_gone(ec)) {
        why = ec.message();
        break;
      }
      log::warn(log_target, "accept failed: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  } catch (const std::exception& e) {
    why = display(e);
  }
  if (on_stop) on_stop(why);
}

// The runtime behind `executor`, unwrapped from the strands the code base makes: a caller on
// a strand must not make every connection wait for that strand.
asio::any_io_executor runtime_of(asio::any_io_executor executor) {
  for (;;) {
    if (auto* s = executor.target<asio::strand<asio::any_io_executor>>())
      executor = s->get_inner_executor();
    else if (auto* t = executor.target<asio::strand<asio::io_context::executor_type>>())
      executor = t->get_inner_executor();
    else
      return executor;
  }
}

}  // namespace

const std::string* Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

std::string serve_bytes(std::string_view input, Handler handler) {
  asio::io_context io;
  beast::test::stream server(io), client(io);
  server.connect(client);
  server.append(input);
  server.close_remote();  // the server reads the input, then the end of the connection
  asio::co_spawn(io, serve_connection(std::move(server), std::move(handler)), asio::detached);
  io.run();
  return std::string(client.str());
}

std::uint16_t serve_loopback(const asio::any_io_executor& executor, Handler handler,
                             std::string log_target,
                             std::function<void(const std::string&)> on_stop) {
  auto runtime = runtime_of(executor);
  tcp::acceptor acceptor(runtime);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error(ec.message());
  std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(runtime,
                 accept_loop(std::move(acceptor), std::move(handler), std::move(log_target),
                             std::move(on_stop)),
                 asio::detached);
  return port;
}

}  // namespace pelko::http
