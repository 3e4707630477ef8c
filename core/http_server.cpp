#include "core/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/base/error.hpp"

namespace pelko::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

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
      Response r = co_await handler(to_request(req));
      co_await bhttp::async_write(socket, to_response(std::move(r), req.version(), keep_alive),
                                  asio::use_awaitable);
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // The peer went away or sent something that is not HTTP: the connection just ends.
  }
  end_connection(socket);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Handler handler,
                                  std::function<void(const std::string&)> on_stop) {
  try {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(socket.get_executor(), serve_connection(std::move(socket), handler),
                     asio::detached);
    }
  } catch (const std::exception& e) {
    if (on_stop) on_stop(e.what());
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
                             std::function<void(const std::string&)> on_stop) {
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error(ec.message());
  std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(executor, accept_loop(std::move(acceptor), std::move(handler), std::move(on_stop)),
                 asio::detached);
  return port;
}

}  // namespace pelko::http
