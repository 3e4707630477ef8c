// The guard's approval request: one plain blocking HTTP POST to the session's approval
// address on the loopback interface, answered when the user decides.
#pragma once

#include <chrono>
#include <string_view>

namespace pelko::guard {

// Posts `body` (JSON) to `url` ("http://{host}:{port}/{path}") and waits for the whole
// reply, at most `timeout` in all. True only for status 200 with a JSON object body
// whose "allow" is true. Throws Error: "bad url", connection, time-out and read
// failures, a reply that is not UTF-8 or not HTTP.
bool request_approval(std::string_view url, std::string_view body, std::chrono::milliseconds timeout);

// The decision carried by a whole HTTP reply (status line, headers and body).
bool reply_allows(std::string_view reply);

}  // namespace pelko::guard
