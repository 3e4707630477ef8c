/*
 * Reaches the account's other PCs for the window. remote_rpc gets a client from remote_client,
 * which reuses an open one from state.remotes or opens and stores a new one, and then makes the
 * call on it. serve_remote_ui_page builds on that: it splits a page path into PC, workspace and
 * version, asks for the page over remote_rpc, and turns a failure into the not-found page.
 * list_spaces asks the server directly and uses no stored client.
 */
#include "desktop/remote.hpp"

#include <charconv>
#include <cstdio>

#include "core/base/error.hpp"
#include "core/ui.hpp"
#include "desktop/commands.hpp"
#include "desktop/rpc_bridge.hpp"

namespace pelko {
namespace {

constexpr std::string_view kRemotePrefix = "remote/";

std::string_view without_leading_slashes(std::string_view path) {
  // For a path of nothing but slashes the search gives npos; min turns that into the size, so the
  // result is empty instead of a substr exception.
  return path.substr(std::min(path.find_first_not_of('/'), path.size()));
}

// Every "%XX" as its byte; nullopt for a "%" without two hexadecimal digits.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars stops without an error after one good digit, as in "%4g", so the end position
    // must be checked as well.
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

struct RemotePage {
  std::string pc, workspace;
  std::uint32_t version;
};

std::optional<RemotePage> remote_page(std::string_view path) {
  path = without_leading_slashes(path);
  if (!path.starts_with(kRemotePrefix)) return std::nullopt;
  path.remove_prefix(kRemotePrefix.size());
  auto first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = path.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Decoding comes after the split, so an id holding "%2F" keeps its slash: "/remote/a%2Fb/w/3"
  // gives PC "a/b", workspace "w" and the version text "3".
  auto pc = percent_decoded(path.substr(0, first));
  auto workspace = percent_decoded(path.substr(first + 1, second - first - 1));
  auto version = ui::parse_version(path.substr(second + 1));
  if (!pc || pc->empty() || !workspace || workspace->empty() || !version) return std::nullopt;
  return RemotePage{*pc, *workspace, *version};
}

OrderedJson space(const std::string& id, const std::string& name, bool local) {
  return OrderedJson{{"id", id}, {"name", name}, {"local", local}};
}

}  // namespace

async::awaitable<std::shared_ptr<client::RemoteClient>> remote_client(AppHandle app,
                                                                      AppState& state,
                                                                      std::string space) {
  auto remotes = co_await state.remotes.lock();
  if (auto it = remotes->find(space); it != remotes->end() && it->second->is_open())
    co_return it->second;
  auto server = state.core.skills_server();
  if (!server) fail("aucun serveur Pelko configuré");
  // The callback captures its own copies of app and space, so it does not depend on this
  // coroutine's frame.
  client::NoticeFn on_notice = [app, space](const std::string& text) { emit_notice(app, space, text); };
  // The map is written only once the open has succeeded, so a failed attempt leaves it as it was
  // and the next request tries again.
  auto opened = client::RemoteClient::open(server->url, server->token, space, std::move(on_notice));
  auto client = co_await std::move(opened);
  (*remotes)[space] = client;
  co_return client;
}

async::awaitable<OrderedJson> remote_rpc(AppState& state, AppHandle app, std::string space,
                                         std::string method, Json params) {
  // This shared pointer keeps the client alive through the call even if another request replaces
  // it in the map.
  auto client = co_await remote_client(app, state, space);
  Json result = co_await client->call(std::move(method), std::move(params));
  co_return OrderedJson(result);
}

async::awaitable<OrderedJson> list_spaces(AppState& state) {
  OrderedJson spaces = OrderedJson::array({space("local", state.core.server_name(), true)});
  auto server = state.core.skills_server();
  if (!server) co_return spaces;
  std::string self = state.core.pc_id();
  try {
    auto asking = client::online_pcs(server->url, server->token);
    for (const auto& pc : co_await std::move(asking))
      if (pc.pc_id != self) spaces.push_back(space(pc.pc_id, pc.name, false));
  } catch (const std::exception& e) {
    // Spaces added before the failure stay, so the list holds at least this PC.
    std::fprintf(stderr, "espaces : %s\n", display(e).c_str());
  }
  co_return spaces;
}

// Looks at the prefix only: "/remote/x" passes here and then gets the not-found page from
// serve_remote_ui_page.
bool is_remote_ui_path(std::string_view path) {
  return without_leading_slashes(path).starts_with(kRemotePrefix);
}

async::awaitable<HttpResponse> serve_remote_ui_page(AppState& state, AppHandle app,
                                                    std::string path) {
  auto page = remote_page(path);
  if (!page) co_return ui_page_not_found();
  try {
    auto asking = remote_rpc(state, app, page->pc, "ui.get",
                             Json{{"workspaceId", page->workspace}, {"version", page->version}});
    OrderedJson result = co_await std::move(asking);
    if (result.is_object() && result.contains("html") && result["html"].is_string())
      co_return ui_page_found(result["html"].get<std::string>());
  } catch (const std::exception&) {
    // An unreachable PC looks like a missing page: the frame cannot tell them apart.
  }
  co_return ui_page_not_found();
}

}  // namespace pelko
