/*
 * Sets up a team whose members run as scripted fake CLI processes, and reads back what happened.
 * Ticket readers use the workspace's stored tasks, message readers the recordings of each process
 * start, and announcement readers the rig's notices and events. Waiting readers repeat the whole
 * read through `eventually`.
 */
#include "support/tickets_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/agents.hpp"
#include "core/base/process.hpp"

namespace pelko::test {

namespace {

// The agent is recognised by the value after "--settings", so a start without that option belongs
// to nobody. The slash and ".json" around the id keep "a1" from matching "/guard/a11.json".
bool is_session_of(const std::vector<std::string>& argv, const std::string& agent) {
  std::string policy = "/guard/" + agent + ".json";
  auto it = std::find(argv.begin(), argv.end(), "--settings");
  return it != argv.end() && it + 1 != argv.end() && (it + 1)->find(policy) != std::string::npos;
}

}  // namespace

TicketDesk::TicketDesk() {
  write_text(git_home / "gitconfig", "[user]\n\tname = Tester\n\temail = tester@example.com\n");
  dev = core.hire(ws.id, "go-dev", "Ada");
  controller = team::controller_of(current(), dev.id).value();
}

// Runs before the members are destroyed, so the git configuration folder and its environment
// overrides still exist while the sessions are stopped.
TicketDesk::~TicketDesk() { stop_sessions(); }

Task TicketDesk::ticket(const std::string& id) const {
  for (Task& t : ws.memory().tasks())
    if (t.id == id) return std::move(t);
  throw Error("no ticket " + id);
}

bool TicketDesk::reaches(const std::string& id, TaskStatus status) const {
  return eventually([&] {
    auto tasks = ws.memory().tasks();
    return std::any_of(tasks.begin(), tasks.end(),
                       [&](const Task& t) { return t.id == id && t.status == status; });
  });
}

void TicketDesk::set_checks(std::vector<std::string> checks) {
  auto s = core.state();
  Workspace* w = s->workspace(ws.id);
  // The list is moved into the config's policy and copied from there, so both places hold the same
  // checks.
  w->policy.checks = w->config.policy.checks = std::move(checks);
}

void TicketDesk::set_sandbox(bool on) {
  auto s = core.state();
  Workspace* w = s->workspace(ws.id);
  w->policy.sandbox = w->config.policy.sandbox = on;
}

Task TicketDesk::plan(const std::string& title, const std::string& brief) {
  return core.plan(ws.id, title, brief, dev.id, std::nullopt);
}

bool TicketDesk::status_is(const std::string& agent, AgentState state) const {
  auto s = status(agent);
  return s && s->state == state;
}

std::vector<std::string> TicketDesk::told(const std::string& agent) const {
  std::vector<std::string> messages;
  for (int n = 1; n <= fake.starts(); ++n) {
    if (!is_session_of(fake.argv(n), agent)) continue;
    for (const Json& line : fake.stdin_json(n))
      if (line.value("type", "") == "user") messages.push_back(line["message"]["content"]);
  }
  return messages;
}

std::vector<std::string> TicketDesk::wait_told(const std::string& agent, std::size_t count) const {
  std::vector<std::string> messages;
  // The outcome of the wait is ignored: after a timeout the caller gets the shorter list.
  eventually([&] {
    messages = told(agent);
    return messages.size() >= count;
  });
  return messages;
}

std::vector<Task> TicketDesk::announced(const std::string& id) {
  std::vector<Task> found;
  for (const auto& e : events<event::TaskUpdated>())
    if (e.task.id == id) found.push_back(e.task);
  return found;
}

// `waiting` holds while an update has no board yet: update, board, update, board gives true;
// update, update fails at the second; a trailing update fails at the end. No updates at all gives
// true.
bool TicketDesk::boards_follow_announcements() {
  bool waiting = false;
  for (const Notice& n : notices()) {
    if (auto* e = std::get_if<Event>(&n); e && std::holds_alternative<event::TaskUpdated>(e->body)) {
      if (waiting) return false;
      waiting = true;
    }
    if (auto* l = std::get_if<Live>(&n); l && std::holds_alternative<live::PointUpdated>(*l))
      waiting = false;
  }
  return !waiting;
}

void TicketDesk::git_init() {
  sh("git init -q && echo a > a.txt && git add a.txt && git commit -qm init");
}

std::string TicketDesk::sh(const std::string& script) {
  process::Command c{.program = "sh", .args = {"-c", script}, .working_dir = ws.path};
  auto r = process::run(c, std::chrono::seconds(30));
  // A failed script is reported without ending the test, and its output is still returned.
  EXPECT_TRUE(r.status.success()) << script << "\n" << r.stderr_bytes;
  return r.stdout_bytes;
}

}  // namespace pelko::test
