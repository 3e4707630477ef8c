#include "core/mcp.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/error.hpp"
#include "core/base/ids.hpp"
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

// A member of an object, or nullptr (also when `v` is no object).
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string text_or(const Json& v, const char* key, std::string fallback) {
  const Json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::move(fallback);
}

// Waits for the user's answer unless the client goes away first: the request is then
// withdrawn (and resolved as refused) by the cancelled wait.
async::awaitable<bool> ask_user(Core core, Caller caller, std::string tool, Json input,
                                std::function<async::awaitable<void>()> peer_closed) {
  auto asking = core.request_approval(caller.workspace_id, caller.agent_id, std::move(tool),
                                      std::move(input));
  if (!peer_closed) co_return co_await std::move(asking);
  using namespace boost::asio::experimental::awaitable_operators;
  auto gone = peer_closed();
  auto race = std::move(asking) || std::move(gone);
  auto outcome = co_await std::move(race);
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

Json text_content(std::string text) {
  return Json::array({{{"text", std::move(text)}, {"type", "text"}}});
}

// "tools/call": the approval flow for "approve", whoever calls it; any other name is
// the dispatch's, whose error reaches the agent as an error result.
async::awaitable<Json> call(Core core, Caller caller, Json params,
                            std::function<async::awaitable<void>()> peer_closed) {
  std::string name = text_or(params, "name", "");
  const Json* given = member(params, "arguments");
  Json arguments = given ? *given : Json::object();
  Json result = Json::object();
  if (name == "approve") {
    const Json* input = member(arguments, "input");
    auto asking = ask_user(core, caller, text_or(arguments, "tool_name", "tool"),
                           input ? *input : Json::object(), std::move(peer_closed));
    bool allowed = co_await std::move(asking);
    result["content"] = text_content(
        approvals::prompt_result(allowed, input ? std::optional<Json>(*input) : std::nullopt));
    co_return result;
  }
  std::exception_ptr failure;
  try {
    auto calling = core.call_tool(caller, name, std::move(arguments));
    result["content"] = text_content(co_await std::move(calling));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    result["content"] = text_content(display(failure));
    result["isError"] = true;
  }
  co_return result;
}

Json initialize_result(const Json& params) {
  const Json* version = member(params, "protocolVersion");
  return {{"capabilities", {{"tools", Json::object()}}},
          {"protocolVersion", version && version->is_string() ? version->get<std::string>()
                                                              : std::string(kProtocolVersion)},
          {"serverInfo", {{"name", "pelko"}, {"version", "2.0.0"}}}};
}

async::awaitable<http::Response> handle_mcp(Core core, http::Request r) {
  http::Response refusal;
  auto body = read_json_body(r, refusal);
  if (!body) co_return refusal;
  auto caller = caller_of(core, r);
  if (!caller) co_return empty(401);
  if (!body->is_object() || !body->contains("id")) co_return empty(202);
  std::string method = text_or(*body, "method", "");
  const Json* found = member(*body, "params");
  Json params = found ? *found : Json(nullptr);

  Json reply = {{"id", (*body)["id"]}, {"jsonrpc", "2.0"}};
  if (method == "initialize") {
    reply["result"] = initialize_result(params);
  } else if (method == "ping") {
    reply["result"] = Json::object();
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", tools_for(*caller, core.skills_of(*caller))}};
  } else if (method == "tools/call") {
    auto calling = call(core, *caller, std::move(params), std::move(r.peer_closed));
    reply["result"] = co_await std::move(calling);
  } else {
    reply["error"] = {{"code", -32601}, {"message", "unknown method " + method}};
  }
  co_return json_reply(reply);
}

async::awaitable<http::Response> handle_approve(Core core, http::Request r) {
  http::Response refusal;
  auto body = read_json_body(r, refusal);
  if (!body) co_return refusal;
  if (!body->is_object()) co_return http::Response{400, "text/plain", "expected a JSON object"};
  std::string token = r.target.substr(kApprovePrefix.size());
  auto caller = core.tool_caller(token);
  if (!caller) co_return empty(401);
  // Read by key: the guard writes {"input", "tool"}, other askers the other way round.
  const Json* input = member(*body, "input");
  auto asking = ask_user(core, *caller, text_or(*body, "tool", "Bash"),
                         input ? *input : Json(nullptr), std::move(r.peer_closed));
  bool allowed = co_await std::move(asking);
  // Compact: the guard looks for "allow":true as written.
  co_return http::Response{200, "application/json",
                           allowed ? R"({"allow":true})" : R"({"allow":false})"};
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
    if (request.method == "POST") co_return co_await handle_mcp(core, std::move(request));
    co_return empty(405);
  }
  if (path.rfind(kApprovePrefix, 0) == 0 && path.size() > kApprovePrefix.size() &&
      path.find('/', kApprovePrefix.size()) == std::string::npos) {
    if (request.method == "POST") co_return co_await handle_approve(core, std::move(request));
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
  // A dead listener is forgotten, so that the next agent start binds a new one rather than
  // hand out an address where nothing answers.
  auto stopped = [core](const std::string& why) {
    log::error(mcp::kLogTarget, "MCP server stopped: {}", why);
    core.inner().tool_port.reset();
  };
  co_return http::serve_loopback(
      executor, [core](http::Request r) { return mcp::route(core, std::move(r)); },
      mcp::kLogTarget, stopped);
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
