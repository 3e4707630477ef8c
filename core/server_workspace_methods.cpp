// The methods that read a workspace (portraits, project memory, status board) and store a
// file a client sends for a later message.
#include "core/base/base64.hpp"
#include "core/base/error.hpp"
#include "core/portrait.hpp"
#include "core/server_methods.hpp"
#include "core/server_params.hpp"
#include "proto/rpc.hpp"

namespace pelko::server {

async::awaitable<Json> team_portraits(Call& call) {
  auto p = params<WorkspaceParams>(call.params);
  Workspace w = workspace_of(call.core, p.workspace_id);
  Json portraits = Json::object();
  for (auto& [id, svg] : portrait::team(w.team)) portraits[id] = std::move(svg);
  co_return portraits;
}

async::awaitable<Json> memory_get(Call& call) {
  auto p = params<WorkspaceParams>(call.params);
  Workspace w = workspace_of(call.core, p.workspace_id);
  co_return json::to_generic(w.memory().view(10).to_json());
}

// With "since" (the client's last visit) the board also lists the rows changed after it.
async::awaitable<Json> point_get(Call& call) {
  auto p = params<PointParams>(call.params);
  std::optional<Point> board = call.core.point(p.workspace_id);
  if (!board) throw proto::RpcError(proto::kCannotDo, "workspace inconnu");
  Json result = json::to_generic(board->to_json());
  if (p.since) {
    Json rows = Json::array();
    for (const PointTask& row : board->since(*p.since))
      rows.push_back(json::to_generic(row.to_json()));
    result["sinceLastVisit"] = std::move(rows);
  }
  co_return result;
}

// The data is decoded before the workspace is looked up: bad data is -32602 whatever the id.
// A project whose folder is gone takes no upload: storing it would make the folder again.
async::awaitable<Json> file_upload(Call& call) {
  auto p = params<UploadParams>(call.params);
  std::string bytes;
  try {
    bytes = base64::decode(p.data);
  } catch (const Error& e) {
    throw proto::RpcError(proto::kInvalidParams, e.message());
  }
  Workspace w = workspace_of(call.core, p.workspace_id);
  if (!w.available) fail("le dossier de {} est introuvable", w.name);
  Json result = Json::object();
  result["path"] = w.save_upload(p.name, bytes);
  co_return result;
}

}  // namespace pelko::server
