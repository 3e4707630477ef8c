/*
 * Drives agent sessions from a test's thread while three others run the io_context. Session calls
 * go in as coroutines through run(), which blocks until they finish. What the sessions did is read
 * back in two ways: from the broadcast notices that notices() drains into seen, or from the events
 * and workspace state stored in the core. seen has no lock, so the notice readers belong on a
 * single thread.
 */
#include "support/agents_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>

#include "support/loop_stop.hpp"

namespace pelko {

void PrintTo(const AgentStatus& s, std::ostream* os) {
  *os << to_string(s.state) << (s.detail ? " (" + *s.detail + ")" : "");
}

}  // namespace pelko

namespace pelko::test {

boost::asio::awaitable<void> stop_everything(Core core) {
  std::vector<std::shared_ptr<AgentHandle>> running;
  {
    // The shared_ptr copies keep the handles alive, and the lock ends with this block, so
    // agents_mutex is not held here while the loop below waits for the exits.
    auto lock = co_await core.inner().agents_mutex.lock();
    for (auto& [key, handle] : core.inner().agents) running.push_back(handle);
  }
  for (auto& h : running) {
    co_await h->kill();
    co_await h->idle.wait_exit();
  }
}

AgentsRig::AgentsRig(const ClaudeScript& script) : fake(script) {
  std::filesystem::create_directories(root / "app");
  ws = core.add_workspace(root / "app", "personal");
  {
    auto s = core.state();
    Workspace* w = s->workspace(ws.id);
    w->policy.sandbox = w->config.policy.sandbox = false;
    // ws is a copy, refreshed here so that it carries the sandbox change; later changes in the
    // core show through current().
    ws = *w;
  }
  // The work guard keeps run() from returning while nothing is queued.
  for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
}

AgentsRig::~AgentsRig() { stop_threads(); }

void AgentsRig::stop_threads() { stop_and_drain(io, threads); }

// Call it before stop_threads(): without a thread running io the coroutine never starts, and run()
// gives up after 30 seconds.
void AgentsRig::stop_sessions() {
  try {
    run(stop_everything(core));
  } catch (const std::exception& e) {
    ADD_FAILURE() << display(e);
  }
}

const std::vector<Notice>& AgentsRig::notices() {
  // Takes only what has already arrived, without waiting; a received value that is not a Notice is
  // dropped.
  while (auto got = rx.try_recv())
    if (auto* n = std::get_if<Notice>(&*got)) seen.push_back(std::move(*n));
  return seen;
}

std::vector<std::string> AgentsRig::chat_of(const std::string& author) {
  std::vector<std::string> lines;
  for (const auto& m : events<event::ChatMessage>())
    if (m.author_id == author) lines.push_back(m.text);
  return lines;
}

std::vector<std::string> system_lines(const Core& core, const std::string& workspace_id) {
  std::vector<std::string> lines;
  for (const auto& e : core.events_since(0))
    if (auto* m = std::get_if<event::ChatMessage>(&e.body);
        m && m->author_id == "system" && e.workspace_id == workspace_id)
      lines.push_back(m->text);
  return lines;
}

std::vector<std::string> AgentsRig::system_lines(const std::string& workspace_id) const {
  return test::system_lines(core, workspace_id);
}

// System lines are kept whatever their workspace, since only the status changes are filtered, by
// agent.
std::vector<std::string> AgentsRig::heard(const std::string& agent) {
  std::vector<std::string> heard;
  for (const auto& n : notices()) {
    if (auto* e = std::get_if<Event>(&n)) {
      if (auto* m = std::get_if<event::ChatMessage>(&e->body); m && m->author_id == "system")
        heard.push_back("Pelko: " + m->text);
    } else if (auto* s = std::get_if<live::AgentStatusChanged>(&std::get<Live>(n));
               s && s->agent_id == agent) {
      heard.push_back(testing::PrintToString(s->status));
    }
  }
  return heard;
}

// A change without a detail still adds an entry, nullopt.
std::vector<std::optional<std::string>> AgentsRig::details(const std::string& agent) {
  std::vector<std::optional<std::string>> found;
  for (const auto& s : lives<live::AgentStatusChanged>())
    if (s.agent_id == agent) found.push_back(s.status.detail);
  return found;
}

Workspace AgentsRig::current() const { return *core.workspace(ws.id); }

std::shared_ptr<AgentHandle> AgentsRig::start(const std::string& agent) {
  SessionSpec spec;
  spec.workdir = ws.path;
  return run(start_session(core, current(), agent, spec));
}

std::shared_ptr<AgentHandle> AgentsRig::registered(const std::string& agent) {
  return run(running_handle(core, ws.id, agent));
}

std::optional<AgentStatus> AgentsRig::status(const std::string& agent) const {
  auto w = core.workspace(ws.id);
  auto it = w->agent_states.find(agent);
  if (it == w->agent_states.end()) return std::nullopt;
  return it->second;
}

std::string AgentsRig::name(const std::string& agent) const {
  return core.agent_name(ws.id, agent);
}

}  // namespace pelko::test
