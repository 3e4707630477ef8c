// The settings menu's skills server: store the setting, then synchronise at once.
#include "core/base/text.hpp"
#include "core/skills_sync.hpp"
#include "desktop/command_bodies.hpp"

namespace pelko::commands {

namespace {

// The synchronisation's answer, or `none` when no server is set.
async::awaitable<OrderedJson> sync_answer(const Core& core, const char* none) {
  std::optional<SyncReport> report = co_await core.sync_skills();
  co_return report ? report->summary() : std::string(none);
}

}  // namespace

async::awaitable<OrderedJson> set_skills_server(AppState& state, AppHandle, Args args) {
  std::string url = args[0].get<std::string>();
  std::string token = args[1].get<std::string>();
  std::optional<SkillsServer> server;
  if (!trim(url).empty()) {
    // The settings page sends an empty token when only the address was edited: the token
    // stored stays.
    if (token.empty())
      if (auto stored = state.core.skills_server()) token = stored->token;
    server = SkillsServer{url, token};
  }
  state.core.set_skills_server(std::move(server));
  co_return co_await sync_answer(state.core, "synchronisation désactivée");
}

async::awaitable<OrderedJson> sync_skills(AppState& state, AppHandle, Args) {
  co_return co_await sync_answer(state.core, "aucun serveur configuré");
}

}  // namespace pelko::commands
