/*
 * Answers the page's RPC requests, on this PC or on another. rpc picks the road by space: "local"
 * goes through local_rpc to the server code in this process, anything else through remote_rpc.
 * local_rpc opens one session at the first request and keeps it in state.local_session; notices
 * sent into that session's channel are read by forward_notices, which emits them to the page
 * marked "local".
 */
#include "desktop/rpc_bridge.hpp"

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "desktop/command_bodies.hpp"

namespace pelko {

void emit_notice(const AppHandle& app, const std::string& space, const std::string& text) {
  app.emit(kNoticeEvent, Json{{"space", space}, {"text", text}});
}

async::awaitable<void> forward_notices(AppHandle app, async::Channel<std::string> notices) {
  while (auto text = co_await notices.recv()) emit_notice(app, "local", *text);
}

OrderedJson reply_result(const std::string& reply) {
  OrderedJson value;
  try {
    value = OrderedJson::parse(reply);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  // An error wins over a result: {"error":{"message":"x"}} throws "x", and an error without a text
  // message throws "erreur". A reply with neither member gives null.
  if (value.is_object() && value.contains("error")) {
    const OrderedJson& error = value["error"];
    bool has_text = error.is_object() && error.contains("message") && error["message"].is_string();
    throw Error(has_text ? error["message"].get<std::string>() : std::string("erreur"));
  }
  if (value.is_object() && value.contains("result")) return value["result"];
  return nullptr;
}

namespace {

LocalSession open_local_session(const AppHandle& app) {
  async::Channel<std::string> channel;
  LocalSession local{server::Session::trusted("Desktop"), channel.sender()};
  agents::detach(app.executor, forward_notices(app, channel), "forward_notices");
  return local;
}

}  // namespace

async::awaitable<OrderedJson> local_rpc(AppState& state, const AppHandle& app,
                                        const std::string& method, const Json& params) {
  // The slot stays locked until the reply is in, so local requests run one at a time and the fixed
  // id 1 is not in use twice at once.
  auto slot = co_await state.local_session.lock();
  if (!*slot) *slot = open_local_session(app);
  OrderedJson request;
  request["id"] = 1;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  LocalSession& local = **slot;
  std::optional<std::string> reply =
      co_await server::handle_text(state.core, local.session, local.notice_tx, json::compact(request));
  // No reply at all is read as an empty object, which reply_result turns into null.
  co_return reply_result(reply.value_or("{}"));
}

namespace commands {

async::awaitable<OrderedJson> rpc(AppState& state, AppHandle app, Args args) {
  const std::string& space = args[0].get_ref<const std::string&>();
  const std::string& method = args[1].get_ref<const std::string&>();
  if (space == "local") co_return co_await local_rpc(state, app, method, args[2]);
  co_return co_await remote_rpc(state, app, space, method, args[2]);
}

async::awaitable<OrderedJson> spaces_list(AppState& state, AppHandle, Args) {
  co_return co_await list_spaces(state);
}

}  // namespace commands
}  // namespace pelko
