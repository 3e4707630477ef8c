// A small HTTP/1.1 server on the loopback interface (the agents' tool endpoint). The
// HTTP machinery stays inside this module; callers see plain requests and responses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/async.hpp"

namespace pelko::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Completes once the client has closed its connection (or the connection failed). A
  // handler that waits long races its wait against it; empty for a request made by hand.
  std::function<async::awaitable<void>()> peer_closed;

  // A header's value, or nullptr.
  const std::string* header(const std::string& lower_name) const;
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no body type
  std::string body;
};

using Handler = std::function<async::awaitable<Response>(Request)>;

inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// Binds 127.0.0.1 with a port the system chooses and serves `handler` in a detached task,
// one task per connection, each on a strand of its own. Returns the port; a bind failure
// throws. A failed accept (too many open files, say) is logged as a warning under
// `log_target` and retried 100 ms later; only a listener that cannot accept any more
// (closed, shut down) ends the loop, and `on_stop` hears why.
std::uint16_t serve_loopback(const boost::asio::any_io_executor& executor, Handler handler,
                             std::string log_target,
                             std::function<void(const std::string&)> on_stop);

// Serves the bytes a client sent before closing its side as one connection of that server,
// on an in-memory stream and a private event loop, and returns what it answered: the same
// request reader without a socket.
std::string serve_bytes(std::string_view input, Handler handler);

}  // namespace pelko::http
