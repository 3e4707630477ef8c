#include "core/mcp.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/base/ids.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/core.hpp"

namespace pelko {
namespace mcp {
constexpr const char* kLogTarget = "pelko_core::mcp";

namespace {

constexpr std::string_view kApprovePrefix = "/approve/";

http::Response empty(unsigned status) { return {status, "", ""}; }

http::Response json_reply(const Json& body) {
  return {200, "application/json", json::compact(body)};
}

bool is_json_request(const http::Request& r) {
  const std::string* type = r.header("content-type");
  return type && type->rfind("application/json", 0) == 0;
}

// The body as JSON, or the refusal that the HTTP layer answers with.
std::optional<Json> read_json_body(const http::Request& r, http::Response& refusal) {
  if (!is_json_request(r)) {
    refusal = {415, "text/plain", "expected a JSON body"};
    return std::nullopt;
  }
  auto body = json::parse_lenient(r.body);
  if (!body) refusal = {400, "text/plain", "invalid JSON body"};
  return body;
}

bool visible_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

async::awaitable<http::Response> handle_mcp(const Core& core, const http::Request& r) {
  http::Response refusal;
  auto body = read_json_body(r, refusal);
  if (!body) co_return refusal;
  if (!caller_of(core, r)) co_return empty(401);
  if (!body->is_object() || !body->contains("id")) co_return empty(202);
  const Json& method = (*body)["method"];
  std::string name = method.is_string() ? method.get<std::string>() : "";
  // The agents' tools are not served yet: every method is unknown.
  co_return json_reply({{"error", {{"code", -32601}, {"message", "unknown method " + name}}},
                        {"id", (*body)["id"]},
                        {"jsonrpc", "2.0"}});
}

async::awaitable<http::Response> handle_approve(const Core& core, const http::Request& r) {
  http::Response refusal;
  auto body = read_json_body(r, refusal);
  if (!body) co_return refusal;
  if (!body->is_object()) co_return http::Response{400, "text/plain", "expected a JSON object"};
  std::string token = r.target.substr(kApprovePrefix.size());
  if (!core.tool_caller(token)) co_return empty(401);
  // Permission requests are not served yet: they are refused like an unknown token.
  co_return empty(401);
}

}  // namespace

std::optional<Caller> caller_of(const Core& core, const http::Request& request) {
  const std::string* auth = request.header("authorization");
  if (!auth || !visible_ascii(*auth)) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  if (auth->rfind(kScheme, 0) != 0) return std::nullopt;
  return core.tool_caller(auth->substr(kScheme.size()));
}

async::awaitable<http::Response> route(Core core, http::Request request) {
  std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/mcp") {
    if (request.method == "POST") co_return co_await handle_mcp(core, request);
    co_return empty(405);
  }
  if (path.rfind(kApprovePrefix, 0) == 0 && path.size() > kApprovePrefix.size() &&
      path.find('/', kApprovePrefix.size()) == std::string::npos) {
    if (request.method == "POST") co_return co_await handle_approve(core, request);
    co_return empty(405);
  }
  co_return empty(404);
}

}  // namespace mcp

namespace {

// A coroutine function, not a capturing coroutine lambda: its parameters live in the
// coroutine frame, a lambda's captures would not outlive the first suspension.
async::awaitable<std::uint16_t> bind_endpoint(Core core) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return http::serve_loopback(
      executor, [core](http::Request r) { return mcp::route(core, std::move(r)); },
      [](const std::string& why) { log::error(mcp::kLogTarget, "MCP server stopped: {}", why); });
}

}  // namespace

async::awaitable<std::string> Core::mcp_url() const {
  Core self = *this;
  auto init = [self] { return bind_endpoint(self); };
  // Kept out of the co_await expression: g++ 12 may destroy temporaries of such an
  // expression twice.
  auto binding = inner_->tool_port.get_or_try_init(init);
  std::uint16_t port = co_await std::move(binding);
  co_return "http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

std::string Core::mcp_token(const std::string& workspace_id, const std::string& agent_id) const {
  std::string token = uuid_token();
  std::lock_guard lock(inner_->tool_callers_mutex);
  inner_->tool_callers[token] = Caller{workspace_id, agent_id};
  return token;
}

std::optional<Caller> Core::tool_caller(const std::string& token) const {
  std::lock_guard lock(inner_->tool_callers_mutex);
  auto it = inner_->tool_callers.find(token);
  if (it == inner_->tool_callers.end()) return std::nullopt;
  return it->second;
}

}  // namespace pelko
