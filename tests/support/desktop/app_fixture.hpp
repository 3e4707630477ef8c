// Test support: the window commands' shared state over a core in a temporary folder, with the
// runtime their tasks run on and a record of every window event they emit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/error.hpp"
#include "desktop/commands.hpp"
#include "support/temp.hpp"

namespace pelko::test {

struct EmittedEvent {
  std::string name;
  Json payload;
};

struct AppFixture {
  TempDir root;
  ScopedEnv cli{"PELKO_CLAUDE_BIN", "/bin/false"};
  Core core = Core::create(root / "config", 0);
  // Before the state, which goes first: its sessions and remote clients still reach the
  // pool's executor as they close.
  boost::asio::thread_pool pool{2};
  AppState state{core};
  AppHandle app{pool.get_executor(),
                [this](const std::string& name, const Json& payload) { record(name, payload); },
                &state};

  ~AppFixture() {
    std::promise<void> settled;
    boost::asio::post(pool, [&] { settled.set_value(); });
    settled.get_future().wait();
    pool.stop();
    pool.join();
  }

  template <class T>
  std::future<T> start(async::awaitable<T> task) {
    return boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
  }
  // The task's result; a task still running after a minute fails the caller.
  template <class T>
  T run(async::awaitable<T> task) {
    auto f = start(std::move(task));
    if (f.wait_for(std::chrono::minutes(1)) != std::future_status::ready) throw Error("the task hung");
    return f.get();
  }

  // The events of that name, once `count` of them have come (at most a minute).
  std::vector<Json> wait_events(const std::string& name, std::size_t count) {
    std::unique_lock lock(mutex);
    std::vector<Json> found;
    changed.wait_for(lock, std::chrono::minutes(1), [&] {
      found.clear();
      for (const auto& e : events)
        if (e.name == name) found.push_back(e.payload);
      return found.size() >= count;
    });
    return found;
  }
  std::vector<EmittedEvent> all_events() {
    std::lock_guard lock(mutex);
    return events;
  }

 private:
  void record(const std::string& name, const Json& payload) {
    std::lock_guard lock(mutex);
    events.push_back({name, payload});
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EmittedEvent> events;
};

}  // namespace pelko::test
