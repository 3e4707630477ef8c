// The window application's asynchronous runtime: a pool of threads that runs the tasks and
// the commands that wait; what they hand back to the window goes through the GTK thread.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/base/async.hpp"

namespace pelko {

class Runtime {
 public:
  // Between 2 and 8 threads, after the machine's cores.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();
  // Runs the task detached; its failure ends it alone and goes to the log.
  void spawn(async::awaitable<void> task, std::string what);

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace pelko
