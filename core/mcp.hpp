// The agents' tool endpoint: JSON-RPC over HTTP on the loopback interface, with one
// bearer token per agent session.
#pragma once

#include <optional>
#include <string>

#include "core/base/async.hpp"
#include "core/http_server.hpp"

namespace pelko {

class Core;

// The identity behind a tool-endpoint bearer token.
struct Caller {
  std::string workspace_id;
  std::string agent_id;  // "chef" is the project manager
  bool operator==(const Caller&) const = default;
};

namespace mcp {

// The caller named by an "authorization" header: "Bearer " and a registered token.
std::optional<Caller> caller_of(const Core& core, const http::Request& request);
// The endpoint's router.
async::awaitable<http::Response> route(Core core, http::Request request);

}  // namespace mcp
}  // namespace pelko
