// The session pump fed by a channel of the test's own: what each output item becomes, the
// batching of streamed text, and every way a session's process can end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/agents.hpp"
#include "core/base/json.hpp"
#include "support/agents_fixture.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace out = claude::output;
using namespace std::chrono_literals;
using Handle = std::shared_ptr<AgentHandle>;
using test::eventually;

// The shared rig, with a pump reading a channel that the test fills. The handle's process is a
// fake CLI nobody listens to: the pump never sees its output, only the test's items.
struct Rig : test::AgentsRig {
  async::Channel<claude::Output> output;
  std::vector<Handle> handles;
  std::future<void> done;

  // The threads must stop here, in the derived destructor: Rig's own members are destroyed before
  // the base class, and a thread still running could touch them. The kills come first, since they
  // are coroutines that need something to run them.
  ~Rig() {
    for (auto& h : handles) run(h->kill());
    stop_threads();
  }

  Handle handle(std::optional<std::string> task = std::nullopt, bool resumed = false) {
    claude::SpawnConfig config;
    config.workdir = ws.path;
    config.model = "sonnet";
    async::Channel<claude::Output> unread;
    auto session = claude::ClaudeSession::spawn(io.get_executor(), std::move(config), unread);
    handles.push_back(
        std::make_shared<AgentHandle>(ws.path, std::move(session), task, false, false, resumed));
    // The rig keeps a reference of its own so that the destructor can kill the process even after
    // the test has let go of the handle.
    return handles.back();
  }

  // Only the agent's id is filled in. The pump runs on its own strand, at the same time as the
  // test's thread, so flags on the handle that must hold from the first item are set before this
  // call. The future has room for one pump per rig.
  void start(const std::string& agent_id, Handle h,
             std::chrono::milliseconds window = kDeltaWindow) {
    Agent agent;
    agent.id = agent_id;
    done = asio::co_spawn(asio::make_strand(io), pump(core, ws.id, agent, h, output, window),
                          asio::use_future);
  }
  void send(claude::Output item) { output.send(std::move(item)); }
  // The limit turns a pump that never ends into a failure instead of an endless wait here. A
  // failed ASSERT leaves only this helper, and the test goes on.
  void wait_done() { ASSERT_EQ(done.wait_for(30s), std::future_status::ready); }

  // Makes h the member's current session in the core's registry. The lock is tried rather than
  // awaited because this is no coroutine; it is called before the pump starts, when nothing should
  // hold the mutex.
  void registered(const std::string& agent_id, Handle h) {
    auto lock = core.inner().agents_mutex.try_lock();
    ASSERT_TRUE(lock);
    core.inner().agents[AgentKey{ws.id, agent_id}] = std::move(h);
  }
  // Null stands for a member without an entry, so the result can be compared directly with the
  // expected handle.
  Handle registry(const std::string& agent_id) {
    auto lock = core.inner().agents_mutex.try_lock();
    auto it = core.inner().agents.find(AgentKey{ws.id, agent_id});
    return it == core.inner().agents.end() ? nullptr : it->second;
  }

  std::vector<std::string> system_lines() { return chat_of("system"); }
};

// One turn's usage. The figures add up plainly: five such turns make {50, 25, 10, 5, 5}.
out::Result turn_end(std::optional<std::string> error = std::nullopt) {
  return out::Result{std::move(error), Usage{10, 5, 2, 1, 1}};
}

TEST(ToolDetail, DescribesEachToolInOneShortLine) {
  fs::path wd = "/work/app";
  struct Case {
    std::string tool;
    Json input;
    std::string detail;
    std::optional<std::string> edited;
  };
  // Ten characters over the limit: the detail keeps 120 of them and adds "…".
  std::string long_pattern(130, 'p');
  // Paths are made relative to the working folder by whole components, so "/work/application/x"
  // stays absolute although it begins with the same letters as "/work/app". The last column is set
  // only for tools that write: Read has a detail but edits nothing. A path that is not a string
  // gives neither. Bash shows the first line of its command without the "\r", and hire keeps a
  // trailing blank when only the skill is given.
  std::vector<Case> cases = {
      {"Bash", {{"command", "make test\r\nmake lint"}}, "make test", std::nullopt},
      {"Edit", {{"file_path", "/work/app/src/app.ts"}}, "src/app.ts", "src/app.ts"},
      {"Write",
       {{"file_path", "/work/application/x"}},
       "/work/application/x",
       "/work/application/x"},
      {"MultiEdit", {{"file_path", "notes.md"}}, "notes.md", "notes.md"},
      {"Read", {{"file_path", "/etc/hosts"}}, "/etc/hosts", std::nullopt},
      {"Write", {{"file_path", 42}}, "", std::nullopt},
      {"NotebookEdit", {{"notebook_path", "/work/app/nb.ipynb"}}, "nb.ipynb", "nb.ipynb"},
      {"Grep", {{"pattern", long_pattern}}, std::string(120, 'p') + "…", std::nullopt},
      {"Task", {{"description", "explore"}}, "explore", std::nullopt},
      {"WebFetch", {{"url", "https://x.test"}}, "https://x.test", std::nullopt},
      {"mcp__pelko__delegate",
       {{"assignee", "dev"}, {"title", "Fix login"}},
       "→ dev : Fix login",
       std::nullopt},
      {"mcp__pelko__plan", {{"title", "Dark mode"}}, "backlog : Dark mode", std::nullopt},
      {"mcp__pelko__hire", {{"skill", "backend"}}, "backend ", std::nullopt},
      {"mcp__pelko__start", {{"task", "T-3"}}, "T-3", std::nullopt},
      {"mcp__pelko__record_decision", {{"decision", "Use SQLite"}}, "Use SQLite", std::nullopt},
      // The prefix counts for the description only; an unknown tool has none.
      {"mcp__pelko__Edit", {{"file_path", "/work/app/a"}}, "a", std::nullopt},
      {"LS", {{"path", "/work/app"}}, "", std::nullopt},
      {"Bash", Json(), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    EXPECT_EQ(tool_detail(wd, c.tool, c.input), c.detail);
    EXPECT_EQ(edited_file(wd, c.tool, c.input), c.edited);
  }
}

TEST(Pump, StreamedTextIsPublishedPerMessageBeforeWhatFollows) {
  Rig r;
  Handle h = r.handle();
  // A window far longer than the test: only a change of message or another item publishes.
  r.start("chef", h, 60s);
  r.send(out::Delta{"A", "Bon"});
  // The sleeps give the pump time to take "Bon" by itself, so the text is joined across separate
  // receives and not merely from a queue that was already full.
  std::this_thread::sleep_for(20ms);
  r.send(out::Delta{"A", "jour"});
  std::this_thread::sleep_for(20ms);
  // An empty delta neither publishes nor cuts the pending text.
  r.send(out::Delta{"A", ""});
  // The change from A to B publishes "Bonjour" at once, long before the window ends. The later
  // Text item does the same for B's pending "Ça va", which therefore precedes the full message.
  r.send(out::Delta{"B", "Ça"});
  r.send(out::Delta{"B", " va"});
  r.send(out::Text{"B", "Ça va"});
  r.send(out::Exited{""});
  r.wait_done();

  // Live deltas and stored messages go into one list because their relative order is the point,
  // and the helpers that pick out a single type would lose it.
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& n : r.notices()) {
    if (auto* l = std::get_if<Live>(&n))
      if (auto* d = std::get_if<live::ChatDelta>(l))
        order.emplace_back("delta " + d->stream_id, d->text);
    if (auto* e = std::get_if<Event>(&n))
      if (auto* m = std::get_if<event::ChatMessage>(&e->body))
        order.emplace_back("message " + m->stream_id.value_or("-"), m->text);
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"delta A", "Bonjour"}, {"delta B", "Ça va"}, {"message B", "Ça va"}};
  EXPECT_EQ(order, expected);
  auto deltas = r.lives<live::ChatDelta>();
  ASSERT_FALSE(deltas.empty());
  EXPECT_EQ(deltas[0].workspace_id, r.ws.id);
  EXPECT_EQ(deltas[0].agent_id, "chef");
  EXPECT_EQ(deltas[0].agent_name, r.name("chef"));
}

TEST(Pump, APauseInTheStreamPublishesThePendingText) {
  Rig r;
  Handle h = r.handle();
  // With the default window, the silence after "y" is enough to publish both pieces as one delta.
  r.start("chef", h);
  r.send(out::Delta{"A", "x"});
  r.send(out::Delta{"A", "y"});
  ASSERT_TRUE(eventually([&] { return !r.lives<live::ChatDelta>().empty(); }));
  EXPECT_EQ(r.lives<live::ChatDelta>()[0].text, "xy");

  // A channel that closes without an exit ends the pump; its pending text is dropped.
  r.send(out::Delta{"A", "z"});
  r.output.close();
  r.wait_done();
  EXPECT_EQ(r.lives<live::ChatDelta>().size(), 1u);
  // The end-of-process status comes with an Exited item, and none was sent here.
  EXPECT_TRUE(r.lives<live::AgentStatusChanged>().empty());
}

TEST(Pump, TextAndToolsFollowTheVisibilityRule) {
  struct Case {
    std::string agent;
    bool user_turn;
    bool muted;
    bool text_shown;
    bool tool_shown;
  };
  // The handle has a task in all four cases. The project manager "chef" shows its text anyway,
  // while "ui" shows text only in a user's turn, though its tools are visible either way. Muting
  // hides both, even for "chef" in a user's turn.
  for (const Case& c :
       {Case{"chef", false, false, true, true}, Case{"ui", false, false, false, true},
        Case{"ui", true, false, true, true}, Case{"chef", true, true, false, false}}) {
    SCOPED_TRACE(c.agent + (c.user_turn ? " user turn" : "") + (c.muted ? " muted" : ""));
    Rig r;
    Handle h = r.handle("T-1");
    h->user_turn = c.user_turn;
    h->muted = c.muted;
    r.start(c.agent, h);
    r.send(out::Delta{"m1", "Hel"});
    r.send(out::Delta{"m1", "lo"});
    r.send(out::Text{"m1", "Hello"});
    r.send(out::ToolUse{"Edit", {{"file_path", (r.ws.path / "src/app.ts").string()}}});
    r.send(out::TaskSummary{"Writing the tests"});
    // Well above the limit for a heavy context, so a watched agent must get the warning; it is
    // expected for the muted "chef" as well.
    r.send(out::Context{300'000});
    r.send(turn_end());
    r.send(out::Exited{""});
    r.wait_done();

    EXPECT_EQ(r.lives<live::ChatDelta>().size(), c.text_shown ? 1u : 0u);
    auto messages = r.events<event::ChatMessage>();
    std::vector<std::string> texts;
    // The filter on the author leaves out the system's line about the heavy context.
    for (const auto& m : messages)
      if (m.author_id == c.agent) texts.push_back(m.text + "@" + m.stream_id.value_or(""));
    EXPECT_EQ(texts,
              c.text_shown ? std::vector<std::string>{"Hello@m1"} : std::vector<std::string>{});
    auto tools = r.events<event::AgentTool>();
    ASSERT_EQ(tools.size(), c.tool_shown ? 1u : 0u);
    if (c.tool_shown) {
      EXPECT_EQ(tools[0].tool, "Edit");
      EXPECT_EQ(tools[0].detail, "src/app.ts");
      EXPECT_EQ(tools[0].agent_name, r.name(c.agent));
    }
    // Never muted: statuses, edited files, the last text, usage.
    auto details = r.details(c.agent);
    // The handle was never registered, so its exit counts as a stop on purpose and gives a status
    // without detail, the last entry here.
    std::vector<std::optional<std::string>> expected = {"Edit src/app.ts", "Writing the tests",
                                                        std::nullopt, std::nullopt};
    EXPECT_EQ(details, expected);
    // Edited files are collected relative to the working folder, even when the tool line itself
    // was hidden.
    EXPECT_EQ(h->end_task(), std::vector<std::string>{"src/app.ts"});
    EXPECT_EQ(h->last_text(), "Hello");
    EXPECT_EQ(r.lives<live::UsageUpdated>().size(), 1u);
    // Only the project manager's context is watched.
    EXPECT_EQ(r.system_lines().size(), c.agent == "chef" ? 1u : 0u);
  }
}

TEST(Pump, EndsOfTurnCountUsageAndReportErrorsAndHeavyContext) {
  Rig r;
  Handle h = r.handle();
  r.start("chef", h);
  const std::string name = r.name("chef");
  // Before its start the CLI's error result only reports the failed start: no turn ran.
  r.send(turn_end("No conversation found with session ID: x"));
  // Init marks the session as started and saves its id for the workspace, which the checks on
  // started and sessions() rely on.
  r.send(out::Init{"5e55c4ef-0000-4000-8000-000000000009"});
  // Exactly 150,000 tokens is still accepted; the warning needs one more, as in the turn after
  // this.
  r.send(out::Context{150'000});
  r.send(turn_end());
  r.send(out::Context{150'001});
  r.send(turn_end("API Error: overloaded"));
  // Waiting for three ends is needed before the interrupted flag is set below. Set earlier, it
  // could be applied to the "API Error" turn and swallow the line expected for it. The failed
  // start counts as an end too.
  ASSERT_TRUE(eventually([&] { return h->idle.ends() == 3; }));
  EXPECT_TRUE(h->started);
  EXPECT_EQ(r.ws.sessions(), (SessionMap{{"chef", "5e55c4ef-0000-4000-8000-000000000009"}}));

  // An interrupted turn reports no error; the flag is cleared for the next turn.
  h->interrupted = true;
  r.send(turn_end("error_during_execution"));
  // Far over the limit again, yet no second warning is expected: the session is told once.
  r.send(out::Context{400'000});
  r.send(turn_end());
  r.send(out::RateLimit{RateLimit{"five_hour", "allowed", 0.5, 100}});
  r.send(out::RateLimit{RateLimit{"seven_day", "allowed", std::nullopt, std::nullopt}});
  r.send(out::RateLimit{RateLimit{"five_hour", "rejected", 1.0, 200}});
  r.send(out::Exited{""});
  r.wait_done();

  // The context of 150,001 arrived before the failing result, but its warning comes after the
  // error line, because it is held until the turn ends. The failed start and the interrupted turn
  // leave no line.
  std::vector<std::string> expected = {
      name + " a rencontré une erreur : API Error: overloaded",
      "Le contexte de " + name +
          " devient lourd (150 k tokens). « Nouvelle discussion » : compte rendu, puis elle "
          "repart légère."};
  EXPECT_EQ(r.system_lines(), expected);
  EXPECT_FALSE(h->interrupted);
  EXPECT_EQ(h->idle.ends(), 5u);

  // All five results are counted, including the failed start and the interrupted turn. The same
  // total must be in the last live update, in the workspace's memory and in usage.json.
  Usage total{50, 25, 10, 5, 5};
  auto usage = r.lives<live::UsageUpdated>();
  ASSERT_EQ(usage.size(), 5u);
  EXPECT_EQ(usage.back().usage, total);
  EXPECT_EQ(r.core.workspace(r.ws.id)->usage.at("chef"), total);
  auto stored = read_json<UsageMap>(r.ws.dot_dir() / "usage.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("chef"), total);

  auto limits = r.lives<live::LimitsUpdated>();
  ASSERT_EQ(limits.size(), 3u);
  EXPECT_EQ(limits.back().account_id, "personal");
  // The second "five_hour" limit replaces the first in its place instead of being appended, so
  // three updates leave two entries, and each update carries the whole list.
  std::vector<RateLimit> kept = {RateLimit{"five_hour", "rejected", 1.0, 200},
                                 RateLimit{"seven_day", "allowed", std::nullopt, std::nullopt}};
  EXPECT_EQ(limits.back().limits, kept);
  EXPECT_EQ(r.core.state()->limits.at("personal"), kept);
}

// Every way a process can end, from the registry's point of view and the session's.
TEST(Pump, ProcessExitSettlesTheMemberOnce) {
  // Which handle the registry holds for the member when the process ends: the pump's own, none, or
  // that of another session.
  enum class Reg { Mine, None, Other };
  struct Case {
    std::string label;
    std::string agent;
    Reg registry;
    bool started;
    bool resumed;
    std::optional<std::string> pending;
    std::string stderr_tail;
    // Empty means that no status at all may be published, which differs from a stopped status
    // without detail.
    std::optional<AgentStatus> status;
    std::vector<std::string> lines;
  };
  const AgentStatus stopped{AgentState::Stopped, std::nullopt};
  auto error = [](std::string d) { return AgentStatus{AgentState::Error, std::move(d)}; };
  // A started session ends as stopped, and its pending text is not sent again. One that never
  // started is explained by the last line of its stderr: "warming up" is passed over and "fatal:
  // not logged in" loses its "\r\n". With no stderr a fixed phrase takes its place. "ghost" is no
  // known agent, so its attempt to restart and re-send "hello" fails with that reason.
  std::vector<Case> cases = {
      {"started", "chef", Reg::Mine, true, false, "hi", "", stopped, {}},
      {"never started",
       "chef",
       Reg::Mine,
       false,
       false,
       std::nullopt,
       "warming up\nfatal: not logged in\r\n",
       error("fatal: not logged in"),
       {"Claude Code n'a pas démarré : fatal: not logged in"}},
      {"never started, silent",
       "chef",
       Reg::Mine,
       false,
       false,
       std::nullopt,
       "",
       error("le processus s'est arrêté"),
       {"Claude Code n'a pas démarré : le processus s'est arrêté"}},
      // Resumed: the saved CLI session is forgotten; nothing to re-send leaves it stopped.
      {"resumed, nothing pending",
       "chef",
       Reg::Mine,
       false,
       true,
       std::nullopt,
       "boom",
       stopped,
       {}},
      {"resumed, restart fails",
       "ghost",
       Reg::Mine,
       false,
       true,
       "hello",
       "",
       error("agent inconnu : ghost"),
       {"Impossible de relancer l'agent : agent inconnu : ghost"}},
      // Stopped on purpose before its start: no start failure to explain.
      {"stopped by someone", "chef", Reg::None, false, false, "hi", "", stopped, {}},
      // A newer session (a mode change) owns the member: the old exit changes nothing.
      {"replaced", "chef", Reg::Other, true, false, "hi", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    // Saved in each case, so the last check can tell a session that was forgotten from one that
    // never existed.
    r.ws.save_session(c.agent, "5e55c4ef-0000-4000-8000-000000000001");
    Handle h = r.handle(std::nullopt, c.resumed);
    if (c.started) h->started = true;
    if (c.pending) h->set_pending(*c.pending);
    Handle other = c.registry == Reg::Other ? r.handle() : nullptr;
    // The entry has to be in place before the pump starts, since the exit is judged by comparing
    // it with the pump's own handle.
    if (c.registry == Reg::Mine) r.registered(c.agent, h);
    if (c.registry == Reg::Other) r.registered(c.agent, other);
    r.start(c.agent, h);

    // A waiter from before the exit is released by it, and so is one that comes after.
    auto before = asio::co_spawn(asio::make_strand(r.io), h->idle.wait_exit(), asio::use_future);
    r.send(out::Exited{c.stderr_tail});
    r.wait_done();
    EXPECT_EQ(before.wait_for(10s), std::future_status::ready);
    // The exit is remembered, not just signalled, so a wait that begins after it returns as well.
    r.run(h->idle.wait_exit());

    EXPECT_EQ(r.status(c.agent), c.status);
    EXPECT_EQ(r.system_lines(), c.lines);
    // A client that acts on the final status finds the line explaining it already there.
    std::vector<std::string> heard;
    // Chat lines and statuses are compared as one sequence of texts, which is what shows their
    // order. The status is printed the way GoogleTest prints it.
    for (const auto& l : c.lines) heard.push_back("Pelko: " + l);
    if (c.status) heard.push_back(testing::PrintToString(*c.status));
    EXPECT_EQ(r.heard(c.agent), heard);
    // `other` is null except in the "replaced" case. So the pump must have removed its own entry,
    // while an entry that belongs to a newer session stays untouched.
    EXPECT_EQ(r.registry(c.agent), other);
    // The saved session is dropped only when resuming it failed for the current member. In the
    // other cases it stays, so a later start can still use it.
    bool forgets = c.resumed && c.registry == Reg::Mine;
    EXPECT_EQ(r.ws.sessions().count(c.agent), forgets ? 0u : 1u);
  }
}

}  // namespace
}  // namespace pelko
