/*
 * Runs the start-up work as coroutines on the application's executor, while the update loop
 * alternates a check with a timer.
 */
#include "desktop/tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agents.hpp"

namespace pelko {

namespace {
async::awaitable<void> sleep_for(std::chrono::steady_clock::duration wait) {
  // The timer lives in the coroutine's frame, so it lasts through the suspension; destroying it
  // would cancel the wait.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}
}  // namespace

async::awaitable<void> start_server_task(Core core, server::ServeOptions options) {
  co_await server::serve(std::move(core), std::move(options));
}

async::awaitable<void> refresh_identities_task(Core core) { co_await core.refresh_identities(); }

async::awaitable<void> update_loop(AppHandle app, UpdateSchedule schedule) {
  co_await sleep_for(schedule.first);
  for (;;) {
    co_await schedule.check(app);
    // Checks never overlap: with the default schedule, a check that takes 60 s puts 21660 s
    // between two starts.
    co_await sleep_for(schedule.every);
  }
}

void start_background_tasks(const Core& core, const AppHandle& app) {
  agents::detach(app.executor, start_server_task(core), "start_server_task");
  agents::detach(app.executor, refresh_identities_task(core), "refresh_identities_task");
  agents::detach(app.executor, update_loop(app), "update_loop");
}

}  // namespace pelko
