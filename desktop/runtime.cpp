/*
 * Owns the thread pool behind the window's asynchronous work and starts detached tasks on it.
 */
#include "desktop/runtime.hpp"

#include <algorithm>
#include <thread>

#include "core/agents.hpp"

namespace pelko {

namespace {
std::size_t thread_count() {
  // An unknown count, reported as 0, becomes 2; 32 becomes 8.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}
}  // namespace

Runtime::Runtime() : pool_(thread_count()) {}

Runtime::~Runtime() {
  // join() alone would wait for all the outstanding work.
  pool_.stop();
  pool_.join();
}

boost::asio::any_io_executor Runtime::executor() { return pool_.get_executor(); }

void Runtime::spawn(async::awaitable<void> task, std::string what) {
  agents::detach(executor(), std::move(task), std::move(what));
}

}  // namespace pelko
