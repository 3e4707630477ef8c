// The agents' tool endpoint: JSON-RPC over HTTP on the loopback interface, with one
// bearer token per agent session, and the catalog of the tools it serves to each caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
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

// The "protocolVersion" of "initialize" when the client names none.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// The caller named by an "authorization" header: "Bearer " and a registered token.
std::optional<Caller> caller_of(const Core& core, const http::Request& request);
// The endpoint's router: POST "/mcp", GET "/mcp" (405) and POST "/approve/{token}".
async::awaitable<http::Response> route(Core core, http::Request request);

// One tool description: {"description", "inputSchema": {"properties", "required",
// "type": "object"}, "name"}.
Json tool(std::string_view name, std::string_view description, Json properties,
          const std::vector<std::string>& required);
// The tools a caller sees, in the order agents read them: the project manager's sixteen,
// or an expert's allowed ones followed by "approve".
std::vector<Json> tools_for(const Caller& caller, const std::vector<std::string>& skills);
// Whether an expert with these skills (compared byte for byte) may use the tool.
bool expert_may_call(const std::vector<std::string>& skills, std::string_view name);

}  // namespace mcp
}  // namespace pelko
