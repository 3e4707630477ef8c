// The methods that change the user's settings and answer an agent's request for permission.
// Each failure is the core's own, answered -32603 with its outermost message.
#include "core/server_methods.hpp"
#include "core/server_params.hpp"

namespace pelko::server {

async::awaitable<Json> approval_answer(Call& call) {
  auto p = params<ApprovalParams>(call.params);
  call.core.answer_approval(p.id, p.allow);
  co_return true;
}

// The name now in force: trimmed and cut by the rename.
async::awaitable<Json> pc_rename(Call& call) {
  auto p = params<PcNameParams>(call.params);
  call.core.rename_pc(p.name);
  Json result = Json::object();
  result["serverName"] = call.core.server_name();
  co_return result;
}

async::awaitable<Json> workspace_rename(Call& call) {
  auto p = params<RenameParams>(call.params);
  call.core.rename_workspace(p.workspace_id, p.name);
  co_return true;
}

async::awaitable<Json> preferences_set_language(Call& call) {
  auto p = params<LanguageParams>(call.params);
  call.core.set_language(p.language);
  co_return true;
}

}  // namespace pelko::server
