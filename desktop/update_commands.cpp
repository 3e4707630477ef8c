// The update commands: the check that announces a newer release and keeps it, and its
// installation, which ends in a restart.
#include <cstdio>

#include "core/base/error.hpp"
#include "desktop/command_bodies.hpp"
#include "desktop/tasks.hpp"
#include "desktop/update/updater.hpp"

namespace pelko {

inline constexpr const char* kUpdateEvent = "pelko://update";

void PendingUpdate::store(update::FoundUpdate found) {
  std::lock_guard lock(mutex_);
  value_ = std::move(found);
}

std::optional<update::FoundUpdate> PendingUpdate::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(value_, std::nullopt);
}

async::awaitable<void> check_update(AppHandle app) {
  AppState& state = *app.state;
  auto server = state.core.skills_server();
  if (!server) co_return;
  try {
    auto checking = update::check(update::feed_endpoint(server->url), state.updater.current);
    auto found = co_await std::move(checking);
    if (!found) co_return;
    Json payload = {{"notes", found->notes ? Json(*found->notes) : Json(nullptr)},
                    {"version", found->version}};
    // Kept before it is announced, so that the banner's button finds it.
    state.pending_update.store(std::move(*found));
    try {
      app.emit(kUpdateEvent, payload);
    } catch (const std::exception&) {
      // A window that cannot be told sees the banner at the next check.
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mise à jour : %s\n", display(e).c_str());
  }
}

namespace commands {

async::awaitable<OrderedJson> install_update(AppState& state, AppHandle, Args) {
  auto found = state.pending_update.take();
  if (!found) fail("aucune mise à jour en attente");
  auto installing = update::install(std::move(*found), state.updater.pubkey);
  auto image = co_await std::move(installing);
  state.updater.restart(image);
  co_return nullptr;  // only a restart that a test stands in for comes back
}

async::awaitable<OrderedJson> check_for_update(AppState&, AppHandle app, Args) {
  co_await check_update(app);
  co_return nullptr;
}

}  // namespace commands
}  // namespace pelko
