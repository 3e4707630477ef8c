// The method table of identified sessions, as its handlers see it. Each handler lives in the
// server_methods source of its group and has one row in the table (server_methods.cpp).
#pragma once

#include <string>
#include <string_view>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "core/server.hpp"

namespace pelko::server {

// One request of the table: what a handler may use.
struct Call {
  Core core;
  Session& session;  // held by the caller for the request: "session.hello" changes it
  Device device;     // the session's, copied when the request came in
  Json params;       // null when the request had none
  Outbox out;        // the session's outgoing queue, for the forwarder
};

using Handler = async::awaitable<Json> (*)(Call&);

struct Method {
  std::string_view name;
  Handler handler;
};

// The open workspace, or -32002 "workspace inconnu".
Workspace workspace_of(const Core& core, const std::string& workspace_id);

// Sessions and the directory.
async::awaitable<Json> session_hello(Call& call);
async::awaitable<Json> accounts_list(Call& call);
async::awaitable<Json> team_get(Call& call);
// Chat and agents.
async::awaitable<Json> chat_send(Call& call);
async::awaitable<Json> chat_reset(Call& call);
async::awaitable<Json> agent_interrupt(Call& call);
// Views of a workspace and uploads.
async::awaitable<Json> team_portraits(Call& call);
async::awaitable<Json> memory_get(Call& call);
async::awaitable<Json> point_get(Call& call);
async::awaitable<Json> file_upload(Call& call);
// Settings and answers.
async::awaitable<Json> approval_answer(Call& call);
async::awaitable<Json> pc_rename(Call& call);
async::awaitable<Json> workspace_rename(Call& call);
async::awaitable<Json> preferences_set_language(Call& call);
// The team and its policy.
async::awaitable<Json> agent_hire(Call& call);
async::awaitable<Json> agent_update(Call& call);
async::awaitable<Json> agent_remove(Call& call);
async::awaitable<Json> workspace_set_policy(Call& call);
// Skills.
async::awaitable<Json> skills_list(Call& call);
async::awaitable<Json> skills_publish(Call& call);
async::awaitable<Json> skills_versions(Call& call);
async::awaitable<Json> skills_rollback(Call& call);
// Workspace pages.
async::awaitable<Json> ui_get(Call& call);
async::awaitable<Json> ui_state(Call& call);
async::awaitable<Json> ui_versions(Call& call);
async::awaitable<Json> ui_restore(Call& call);
async::awaitable<Json> ui_bridge(Call& call);
async::awaitable<Json> ui_fetch(Call& call);
// The local model.
async::awaitable<Json> local_set(Call& call);
async::awaitable<Json> local_complete(Call& call);

}  // namespace pelko::server
