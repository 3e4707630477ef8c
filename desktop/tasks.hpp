// The background tasks that the set-up hook starts, each detached on the runtime: the RPC
// server (which starts the core's watchers once bound), the identity pass and the update
// loop.
#pragma once

#include <chrono>
#include <functional>

#include "core/base/async.hpp"
#include "core/server.hpp"
#include "desktop/commands.hpp"

namespace pelko {

// One update check; reports its own failures and never fails.
async::awaitable<void> check_update(AppHandle app);

struct UpdateSchedule {
  std::chrono::steady_clock::duration first = std::chrono::seconds(20);
  // Counted from the end of the previous check.
  std::chrono::steady_clock::duration every = std::chrono::seconds(21600);
  std::function<async::awaitable<void>(AppHandle)> check = check_update;
};

async::awaitable<void> start_server_task(Core core, server::ServeOptions options = {});
async::awaitable<void> refresh_identities_task(Core core);
// Never returns.
async::awaitable<void> update_loop(AppHandle app, UpdateSchedule schedule = {});

// The three, in this order, detached on the application's runtime.
void start_background_tasks(const Core& core, const AppHandle& app);

}  // namespace pelko
