// The methods over the user's skills: the hiring catalog of a workspace, and the versions of a
// skill's text that a client publishes, lists and rolls back to.
#include "core/server_methods.hpp"
#include "core/server_params.hpp"
#include "core/skills.hpp"
#include "proto/rpc.hpp"

namespace pelko::server {

namespace {

SkillStore store_of(const Core& core) { return SkillStore(core.skills()); }

// A change of the store reaches the user's other PCs a little later.
async::awaitable<void> share_soon(const Core& core) {
  auto scheduling = core.sync_skills_soon(core.inner().skills_sync_delay);
  co_await std::move(scheduling);
}

}  // namespace

async::awaitable<Json> skills_list(Call& call) {
  auto p = params<WorkspaceParams>(call.params);
  Workspace w = workspace_of(call.core, p.workspace_id);
  Json rows = Json::array();
  for (const SkillInfo& row : skills::catalog(w.path, store_of(call.core), w.stack,
                                              call.core.language()))
    rows.push_back(json::to_generic(row.to_json()));
  co_return rows;
}

// A store failure (a refused id, an empty text) schedules nothing.
async::awaitable<Json> skills_publish(Call& call) {
  auto p = params<SkillParams>(call.params);
  if (!p.instructions) throw proto::RpcError(proto::kInvalidParams, "instructions requises");
  std::uint32_t version = store_of(call.core).publish(p.skill, *p.instructions);
  co_await share_soon(call.core);
  Json result = Json::object();
  result["version"] = version;
  co_return result;
}

// An id the store would refuse has no versions: nothing is looked up for it.
async::awaitable<Json> skills_versions(Call& call) {
  auto p = params<SkillParams>(call.params);
  Json result = {{"versions", Json::array()}, {"text", nullptr}};
  if (!skills::valid_id(p.skill)) co_return result;
  SkillStore store = store_of(call.core);
  std::optional<CurrentText> current = store.current(p.skill);
  for (const SkillVersion& v : store.versions(p.skill))
    result["versions"].push_back(json::to_generic(v.to_json()));
  if (current) result["text"] = current->text;
  co_return result;
}

async::awaitable<Json> skills_rollback(Call& call) {
  auto p = params<SkillParams>(call.params);
  if (!p.version) throw proto::RpcError(proto::kInvalidParams, "version requise");
  store_of(call.core).rollback(p.skill, *p.version);
  co_await share_soon(call.core);
  co_return true;
}

}  // namespace pelko::server
