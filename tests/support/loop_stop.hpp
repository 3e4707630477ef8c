// Stopping a test's io_context without leaking the tasks it still runs.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace pelko::test {

// Stops `io`, joins its threads, then runs here whatever is already runnable until nothing
// is: an abort is a posted handler, and a task parked on one of the async primitives belongs
// to that primitive rather than to `io`, so a task whose wake-up is dropped is never freed.
inline void stop_and_drain(boost::asio::io_context& io, std::vector<std::thread>& threads) {
  io.stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
  io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace pelko::test
