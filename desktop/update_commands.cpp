// The update commands. Until the updater is built a check finds nothing, so nothing is ever
// pending.
#include "core/base/error.hpp"
#include "desktop/command_bodies.hpp"
#include "desktop/tasks.hpp"

namespace pelko {

async::awaitable<void> check_update(AppHandle) { co_return; }

namespace commands {

async::awaitable<OrderedJson> install_update(AppState&, AppHandle, Args) {
  fail("aucune mise à jour en attente");
}

async::awaitable<OrderedJson> check_for_update(AppState&, AppHandle app, Args) {
  co_await check_update(app);
  co_return nullptr;
}

}  // namespace commands
}  // namespace pelko
