// The methods of workspace pages: the published versions of a workspace's page, the state a
// page may show, the bridge script for hosts that inject it, and the proxy to the project's own
// web application.
#include "core/base/base64.hpp"
#include "core/server_methods.hpp"
#include "core/server_params.hpp"
#include "core/ui.hpp"
#include "core/ui_proxy.hpp"
#include "proto/rpc.hpp"

namespace pelko::server {

namespace {

UiStore pages_of(const Workspace& w) { return UiStore(w.path); }

Json generic_list(const std::vector<UiVersion>& versions) {
  Json rows = Json::array();
  for (const UiVersion& v : versions) rows.push_back(json::to_generic(v.to_json()));
  return rows;
}

}  // namespace

// The version asked for, else the workspace's own; null when there is none or its file is gone.
async::awaitable<Json> ui_get(Call& call) {
  auto p = params<UiParams>(call.params);
  Workspace w = workspace_of(call.core, p.workspace_id);
  std::optional<std::uint32_t> version = p.version ? p.version : w.ui_version;
  if (!version) co_return nullptr;
  std::optional<std::string> page = pages_of(w).html(*version);
  if (!page) co_return nullptr;
  Json result = Json::object();
  result["version"] = *version;
  result["html"] = ui::render(*page);
  co_return result;
}

async::awaitable<Json> ui_state(Call& call) {
  auto p = params<UiParams>(call.params);
  std::optional<Json> state = call.core.ui_state(p.workspace_id);
  if (!state) throw proto::RpcError(proto::kCannotDo, "workspace inconnu");
  co_return std::move(*state);
}

async::awaitable<Json> ui_versions(Call& call) {
  auto p = params<UiParams>(call.params);
  Workspace w = workspace_of(call.core, p.workspace_id);
  co_return generic_list(pages_of(w).versions());
}

// The watcher publishes the restored page as a new version: no notice is sent from here.
async::awaitable<Json> ui_restore(Call& call) {
  auto p = params<UiParams>(call.params);
  if (!p.version) throw proto::RpcError(proto::kInvalidParams, "version requise");
  Workspace w = workspace_of(call.core, p.workspace_id);
  pages_of(w).restore(*p.version);
  co_return true;
}

async::awaitable<Json> ui_bridge(Call&) {
  Json result = Json::object();
  result["js"] = std::string(ui::bridge_script());
  co_return result;
}

async::awaitable<Json> ui_fetch(Call& call) {
  auto p = params<UiFetchParams>(call.params);
  Workspace w = workspace_of(call.core, p.workspace_id);
  if (!w.ui_url)
    throw proto::RpcError(proto::kInternal, "ce workspace n'a pas d'application web (uiUrl)");
  std::string body;
  if (p.body) {
    try {
      body = base64::decode(*p.body);
    } catch (const std::exception& e) {
      throw proto::RpcError(proto::kInternal,
                            "corps invalide : " + proto::RpcError::from(e).message);
    }
  }
  auto fetching = ui::fetch_remote(*w.ui_url, p.method.value_or("GET"), p.path, p.content_type,
                                   std::move(body));
  ui::RemoteResponse answer = co_await std::move(fetching);
  ui::prepare_for_window(p.path, answer);
  Json result = Json::object();
  result["status"] = answer.status;
  result["contentType"] = answer.content_type;
  result["body"] = base64::encode(answer.body);
  co_return result;
}

}  // namespace pelko::server
