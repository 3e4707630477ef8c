// The window's road to the account's other PCs through the relay server: one relay client
// per PC, opened by the first request to it and shared by the later ones, and the list of
// spaces the page can choose from.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "core/client.hpp"
#include "desktop/ui_page.hpp"

namespace pelko {

struct AppState;
struct AppHandle;

// Space id (the PC's id) to its latest client; an ended client stays until the next request
// to that PC replaces it.
using RemoteClients = std::map<std::string, std::shared_ptr<client::RemoteClient>>;

// The open client of the space, or a new one, stored in place of an ended one. The map's
// lock is held while a client opens, so two first requests to a PC open one connection.
async::awaitable<std::shared_ptr<client::RemoteClient>> remote_client(AppHandle app,
                                                                      AppState& state,
                                                                      std::string space);

// One method on the PC of `space`, outside the map's lock.
async::awaitable<OrderedJson> remote_rpc(AppState& state, AppHandle app, std::string space,
                                         std::string method, Json params);

// This PC first, then the PCs the server reports online, this one left out. Never fails: a
// server that cannot be asked is reported on standard error.
async::awaitable<OrderedJson> list_spaces(AppState& state);

// Whether a page-scheme path names another PC's page: "/remote/{pc id}/{workspace id}/{version}",
// both ids percent-encoded.
bool is_remote_ui_path(std::string_view path);

// That PC's stored page, asked of it with "ui.get", with the headers of a page of this PC;
// anything else, a failure to reach it included, gets the same 404 page. Never throws.
async::awaitable<HttpResponse> serve_remote_ui_page(AppState& state, AppHandle app,
                                                    std::string path);

}  // namespace pelko
