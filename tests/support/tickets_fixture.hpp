// Test support: a team at work on tickets with the scripted fake CLI — a developer "Ada" and
// the controller hired with her — under a private git configuration, and readers of what each
// member was told, of the stored tickets and of their announcements.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "support/agents_fixture.hpp"
#include "support/errors.hpp"
#include "support/temp.hpp"

namespace pelko::test {

// How every hand-over to the project manager ends.
inline const std::string kDecide =
    "\n\nDecide: integrate (commits these files), rework (with the controller's points if any) or "
    "cancel (the files stay in the folder: revert them yourself if needed), tell the user in a "
    "few words, then refresh the summary with `set_point`.";

struct TicketDesk : AgentsRig {
  TempDir git_home;
  ScopedEnv git_global{"GIT_CONFIG_GLOBAL", (git_home / "gitconfig").string()};
  ScopedEnv git_system{"GIT_CONFIG_NOSYSTEM", "1"};
  Agent dev;
  Agent controller;

  TicketDesk();
  ~TicketDesk();

  // The stored ticket (it must exist).
  Task ticket(const std::string& id) const;
  bool reaches(const std::string& id, TaskStatus status) const;
  void set_checks(std::vector<std::string> checks);
  // The policy's sandbox switch, as the user sets it.
  void set_sandbox(bool on);
  // A backlog ticket for Ada.
  Task plan(const std::string& title = "Add hello", const std::string& brief = "Write hello.txt.");

  // The outermost message of what `op` throws, or "no error".
  template <class T>
  std::string error_of(boost::asio::awaitable<T> op) {
    return test::error_of([&] { run(std::move(op)); });
  }

  bool status_is(const std::string& agent, AgentState state) const;

  // The user messages every process of the member got, in order.
  std::vector<std::string> told(const std::string& agent) const;
  // Waits until the member has been told `count` messages; returns what it has by then.
  std::vector<std::string> wait_told(const std::string& agent, std::size_t count) const;
  // The "task.updated" events of a ticket, in order.
  std::vector<Task> announced(const std::string& id);
  // True when every "task.updated" event so far is followed by a board before the next one.
  bool boards_follow_announcements();

  // A repository in the project with one commit of "a.txt".
  void git_init();
  // A shell script run in the project folder; its standard output.
  std::string sh(const std::string& script);
};

}  // namespace pelko::test
