// The project's own web application, reached for a page shown in remote mode: one checked
// HTTP/1.1 request over plain TCP per call, no redirect, no reuse, no TLS, bounded in time and
// size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.hpp"

namespace pelko::ui {

struct RemoteResponse {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;

  bool operator==(const RemoteResponse&) const = default;
};

// Of an answer, head included, no more is read.
inline constexpr std::size_t kMaxAnswerBytes = 48 * 1024 * 1024 + 64 * 1024;
// A longer body is refused once read.
inline constexpr std::size_t kMaxBodyBytes = 48 * 1024 * 1024;
inline constexpr std::chrono::seconds kFetchLimit{60};

// A whole answer as read until the application closed the connection: status, content type
// ("application/octet-stream" when none is given) and body, chunked bodies decoded. A body
// shorter than its Content-Length fails, unless the answer has no body by its nature (to
// `head_request`, or of status 1xx, 204 or 304).
RemoteResponse parse_response(std::string_view bytes, bool head_request = false);

// Sends `method` (letters upper-cased; GET, PUT, HEAD, POST, PATCH or DELETE) to `path` (the
// path and query, from "/") of the application at `ui_url` ("http://host[:port][/...]", port
// 80 by default) and parses the answer. The whole exchange is bounded by `limit`. The refusals
// and failures are messages for the user; a network failure is the system's own message.
async::awaitable<RemoteResponse> fetch_remote(std::string ui_url, std::string method,
                                              std::string path,
                                              std::optional<std::string> content_type,
                                              std::string body,
                                              std::chrono::steady_clock::duration limit =
                                                  kFetchLimit);

// The application's root document (path "/" before any query or fragment, served as
// "text/html") decoded as UTF-8 and given the remote-mode policy and bridge; any other answer
// is left as it is.
void prepare_for_window(std::string_view path, RemoteResponse& response);

}  // namespace pelko::ui
