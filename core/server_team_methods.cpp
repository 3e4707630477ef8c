// The methods that change a workspace's team and policy. The core's operations look the
// workspace up themselves, so an unknown one is a failure like any other: -32603.
#include "core/server_methods.hpp"
#include "core/server_params.hpp"
#include "proto/rpc.hpp"

namespace pelko::server {

async::awaitable<Json> agent_hire(Call& call) {
  auto p = params<HireParams>(call.params);
  Agent hired = call.core.hire(p.workspace_id, p.skill, p.name);
  co_return json::to_generic(hired.to_json());
}

// A patch with "model" also ends the member's idle session, so that the next one uses it.
async::awaitable<Json> agent_update(Call& call) {
  auto p = params<AgentUpdateParams>(call.params);
  auto updating =
      call.core.update_agent(std::move(p.workspace_id), std::move(p.agent_id), std::move(p.patch));
  co_await std::move(updating);
  co_return true;
}

async::awaitable<Json> agent_remove(Call& call) {
  auto p = params<AgentParams>(call.params);
  if (!p.agent_id) throw proto::RpcError(proto::kInvalidParams, "agentId requis");
  auto removing = call.core.remove_agent(std::move(p.workspace_id), std::move(*p.agent_id));
  co_await std::move(removing);
  co_return true;
}

// What the user sets here is accepted for the project. Answered once the sessions of the
// members that are not working have stopped.
async::awaitable<Json> workspace_set_policy(Call& call) {
  auto p = params<PolicyParams>(call.params);
  auto replacing =
      call.core.set_policy(std::move(p.workspace_id), std::move(p.policy), std::move(p.ui_url));
  co_await std::move(replacing);
  co_return true;
}

}  // namespace pelko::server
