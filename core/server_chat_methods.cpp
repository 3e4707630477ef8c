// The methods that drive the agents: a user's chat message, a new discussion, an interrupt.
#include "core/agents.hpp"
#include "core/base/text.hpp"
#include "core/server_methods.hpp"
#include "core/server_params.hpp"
#include "proto/rpc.hpp"

namespace pelko::server {

namespace {

// The outermost message of a failure, under the code the method gives its failures.
proto::RpcError failure_as(std::int64_t code, const std::exception& e) {
  return {code, proto::RpcError::from(e).message};
}

}  // namespace

// "chat.send" and "chef.ask". Once the message is recorded nothing fails: a delivery that
// goes wrong is shown in the chat and in the agent's status.
async::awaitable<Json> chat_send(Call& call) {
  auto p = params<AskParams>(call.params);
  if (is_blank(p.text) && p.attachments.empty())
    throw proto::RpcError(proto::kInvalidParams, "message vide");
  std::optional<Event> recorded;
  try {
    auto asking = ask(call.core, p.workspace_id, p.text, p.attachments, call.device.name);
    recorded = co_await std::move(asking);
  } catch (const std::exception& e) {
    throw failure_as(proto::kCannotDo, e);
  }
  Json result = Json::object();
  result["eventId"] = recorded->id;
  co_return result;
}

// The member is "agentId", or the project manager; the reset itself runs on after the reply.
async::awaitable<Json> chat_reset(Call& call) {
  auto p = params<AgentParams>(call.params);
  try {
    auto resetting = reset_chat(call.core, p.workspace_id, p.agent_id);
    co_await std::move(resetting);
  } catch (const std::exception& e) {
    throw failure_as(proto::kCannotDo, e);
  }
  co_return true;
}

// An unknown workspace or member is no error: there is nothing to stop.
async::awaitable<Json> agent_interrupt(Call& call) {
  auto p = params<AgentParams>(call.params);
  auto stopping = interrupt(call.core, p.workspace_id, p.agent_id);
  co_await std::move(stopping);
  co_return true;
}

}  // namespace pelko::server
