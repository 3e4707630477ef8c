// The bodies of the window commands, as the command table calls them.
#pragma once

#include "desktop/commands.hpp"

namespace pelko::commands {

// This PC's administration (commands.cpp).
OrderedJson get_state(AppState& state, const Args& args);
OrderedJson get_qr(AppState& state, const Args& args);
OrderedJson add_workspace(AppState& state, const Args& args);
OrderedJson read_files(AppState& state, const Args& args);
OrderedJson move_workspace(AppState& state, const Args& args);
OrderedJson rename_account(AppState& state, const Args& args);
OrderedJson delete_account(AppState& state, const Args& args);
OrderedJson revoke_device(AppState& state, const Args& args);
async::awaitable<OrderedJson> remove_workspace(AppState& state, AppHandle app, Args args);
async::awaitable<OrderedJson> create_account_with_identity(AppState& state, AppHandle app,
                                                           Args args);
async::awaitable<OrderedJson> set_claude_profile(AppState& state, AppHandle app, Args args);

// The skills server (skills_commands.cpp).
async::awaitable<OrderedJson> set_skills_server(AppState& state, AppHandle app, Args args);
async::awaitable<OrderedJson> sync_skills(AppState& state, AppHandle app, Args args);

// The page's road to a PC (rpc_bridge.cpp).
async::awaitable<OrderedJson> rpc(AppState& state, AppHandle app, Args args);
async::awaitable<OrderedJson> spaces_list(AppState& state, AppHandle app, Args args);

// Updates (update_commands.cpp).
async::awaitable<OrderedJson> install_update(AppState& state, AppHandle app, Args args);
async::awaitable<OrderedJson> check_for_update(AppState& state, AppHandle app, Args args);

}  // namespace pelko::commands
