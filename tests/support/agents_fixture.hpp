// Test support: a core over a temporary project with the fake agent CLI, run on a few threads,
// and what it broadcasts, for the tests of agent sessions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "support/stand_ins.hpp"
#include "support/temp.hpp"

namespace pelko {

// Readable failures: "working (Edit src/app.ts)".
void PrintTo(const AgentStatus& s, std::ostream* os);

}  // namespace pelko

namespace pelko::test {

// Polls `done` until it holds; false when `limit` passes first.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `op` on a strand of `io` (whose threads run elsewhere) and returns its result; a task
// that takes longer than `limit` fails the caller with "the task hung".
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> op,
         std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto f = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(op),
                                 boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) throw Error("the task hung");
  return f.get();
}

// Every registered session killed, and its pump through with the exit.
boost::asio::awaitable<void> stop_everything(Core core);

// The texts of the application's own chat lines in one workspace, as stored.
std::vector<std::string> system_lines(const Core& core, const std::string& workspace_id);

// A core over a temporary project (sandbox off) with the fake CLI, on three threads. The
// notices are collected from before the project was added. Tests build on it: a test whose
// own members must outlive the threads calls stop_threads() first in its destructor.
struct AgentsRig {
  TempDir root;
  ScopedEnv home{"HOME", root.path().string()};
  FakeClaude fake;
  EnvScope env = fake.set_env();
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Core core = Core::create(root / "config", 7777);
  Workspace ws;
  async::BroadcastReceiver<Notice> rx = core.subscribe();
  std::vector<Notice> seen;

  explicit AgentsRig(const ClaudeScript& script = {});
  ~AgentsRig();
  AgentsRig(const AgentsRig&) = delete;
  AgentsRig& operator=(const AgentsRig&) = delete;

  // Stops the io_context and joins its threads; the destructor does it when no one has.
  void stop_threads();
  // stop_everything, a failure (or hang) reported as the test's rather than thrown.
  void stop_sessions();

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return run_on(io, std::move(op));
  }

  // The notices broadcast so far, in order.
  const std::vector<Notice>& notices();
  template <class T>
  std::vector<T> lives() {
    std::vector<T> found;
    for (const auto& n : notices())
      if (auto* l = std::get_if<Live>(&n))
        if (auto* x = std::get_if<T>(l)) found.push_back(*x);
    return found;
  }
  template <class T>
  std::vector<T> events() {
    std::vector<T> found;
    for (const auto& n : notices())
      if (auto* e = std::get_if<Event>(&n))
        if (auto* x = std::get_if<T>(&e->body)) found.push_back(*x);
    return found;
  }
  // The texts of `author`'s chat messages, as broadcast.
  std::vector<std::string> chat_of(const std::string& author);
  // The texts of the application's own chat lines in one workspace, as stored.
  std::vector<std::string> system_lines(const std::string& workspace_id) const;
  // The application's chat lines ("Pelko: …") and `agent`'s status changes ("error (…)"), in
  // the order a client hears them.
  std::vector<std::string> heard(const std::string& agent);
  // The details of `agent`'s status changes, as broadcast.
  std::vector<std::optional<std::string>> details(const std::string& agent);

  // The workspace as it is now.
  Workspace current() const;
  // A session of `agent` in the project folder, registered as any other.
  std::shared_ptr<AgentHandle> start(const std::string& agent);
  // The agent's registered session, or null.
  std::shared_ptr<AgentHandle> registered(const std::string& agent);

  std::optional<AgentStatus> status(const std::string& agent) const;
  std::string name(const std::string& agent) const;
};

}  // namespace pelko::test
