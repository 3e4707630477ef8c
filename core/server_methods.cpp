// The method table of identified sessions, and its session and directory methods.
#include "core/server_methods.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/base/text.hpp"
#include "core/server_params.hpp"
#include "core/snapshot.hpp"
#include "proto/record.hpp"
#include "proto/rpc.hpp"

namespace pelko::server {

namespace {

// Every method of identified sessions, matched whole and case-sensitively. A name that is
// not here answers -32601.
constexpr Method kMethods[] = {
    {"session.hello", session_hello},
    {"accounts.list", accounts_list},
    {"team.get", team_get},
    {"chat.send", chat_send},
    {"chef.ask", chat_send},
    {"chat.reset", chat_reset},
    {"agent.interrupt", agent_interrupt},
    {"team.portraits", team_portraits},
    {"memory.get", memory_get},
    {"point.get", point_get},
    {"file.upload", file_upload},
    {"approval.answer", approval_answer},
    {"pc.rename", pc_rename},
    {"workspace.rename", workspace_rename},
    {"preferences.setLanguage", preferences_set_language},
    {"agent.hire", agent_hire},
    {"agent.update", agent_update},
    {"agent.remove", agent_remove},
    {"workspace.setPolicy", workspace_set_policy},
    {"skills.list", skills_list},
    {"skills.publish", skills_publish},
    {"skills.versions", skills_versions},
    {"skills.rollback", skills_rollback},
    {"ui.get", ui_get},
    {"ui.state", ui_state},
    {"ui.versions", ui_versions},
    {"ui.restore", ui_restore},
    {"ui.bridge", ui_bridge},
    {"ui.fetch", ui_fetch},
    {"local.set", local_set},
    {"local.complete", local_complete},
};

// The rows are scanned from the top, so a name given twice would reach the first one. The pointer
// leads into the constexpr array, which lasts as long as the program; null stands for an unknown
// name.
const Method* find_method(std::string_view name) {
  auto it = std::find_if(std::begin(kMethods), std::end(kMethods),
                         [&](const Method& m) { return m.name == name; });
  return it == std::end(kMethods) ? nullptr : &*it;
}

// The common base of the "session.hello" and "accounts.list" replies. It is built anew for each
// call, so session_hello can add its "events" key to the result.
Json directory_json(const Core& core) { return json::to_generic(core.directory().to_json()); }

}  // namespace

// All but the session arrive by value and stay in this coroutine's frame while a handler is
// suspended. The session is only referred to: the caller has to keep it alive until the reply is
// ready.
async::awaitable<Json> authenticated(Core core, Session& session, Device device,
                                     std::string method, Json params, Outbox out) {
  const Method* entry = find_method(method);
  if (!entry)
    throw proto::RpcError(proto::kNoSuchMethod, "méthode inconnue : " + proto::excerpt(method));
  // The handler works on a reference to this local. Awaiting it here, before the coroutine ends,
  // keeps the call alive through the handler's suspensions.
  Call call{std::move(core), session, std::move(device), std::move(params), std::move(out)};
  co_return co_await entry->handler(call);
}

Workspace workspace_of(const Core& core, const std::string& workspace_id) {
  std::optional<Workspace> w = core.workspace(workspace_id);
  if (!w) throw proto::RpcError(proto::kCannotDo, "workspace inconnu");
  // The move has to be written out: a return moves a local by itself, but not what an optional
  // holds.
  return std::move(*w);
}

// A client may repeat this on one session: the name is set and the events are read again, but a
// forwarder already there is kept. The new name goes to the session's device, while call.device,
// copied earlier, keeps the old one for this request.
async::awaitable<Json> session_hello(Call& call) {
  auto p = params<HelloParams>(call.params);
  Session& session = call.session;
  if (p.client_name && !is_blank(*p.client_name) && session.device)
    session.device->name = *p.client_name;
  // Subscribed before the stored events are read: an event pushed in between comes twice
  // (in "events" and as a notification), never not at all.
  if (!session.forwarder) {
    auto executor = co_await boost::asio::this_coro::executor;
    session.forwarder = spawn_forwarder(executor, call.core.subscribe(), call.out, session.pass);
  }
  Json events = Json::array();
  for (const Event& e : call.core.events_since(p.last_event_id))
    events.push_back(json::to_generic(e.to_json()));
  Json result = directory_json(call.core);
  result["events"] = std::move(events);
  co_return result;
}

async::awaitable<Json> accounts_list(Call& call) { co_return directory_json(call.core); }

// The reply is a bare array in the order of w.team, empty for a workspace without agents.
async::awaitable<Json> team_get(Call& call) {
  auto p = params<WorkspaceParams>(call.params);
  Workspace w = workspace_of(call.core, p.workspace_id);
  Json team = Json::array();
  for (const Agent& a : w.team) team.push_back(json::to_generic(a.to_json()));
  co_return team;
}

}  // namespace pelko::server
