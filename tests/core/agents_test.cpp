// Agent sessions end to end with the scripted fake CLI: starting, reusing and replacing
// sessions, delivery, resumes that fail, interrupts, discussion resets and workspace removal.
#include "core/agents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <vector>

#include "core/base/error.hpp"
#include "core/guard_policy.hpp"
#include "support/agents_fixture.hpp"
#include "support/stand_ins.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace step = test::step;
namespace line = test::line;
using namespace std::chrono_literals;
using Handle = std::shared_ptr<AgentHandle>;
using test::ClaudeScript;
using test::eventually;
using test::Turn;

// Saved session ids of the CLI's form (other values are never resumed).
const std::string kChefSession = "5e55c4ef-0000-4000-8000-00000000c4ef";
const std::string kUiSession = "5e55c4ef-0000-4000-8000-0000000000a1";
const std::string kGoneSession = "5e55c4ef-0000-4000-8000-00000000903e";
std::string saved_session(const std::string& member) {
  return member == "chef" ? kChefSession : kUiSession;
}

std::optional<std::string> arg_after(const std::vector<std::string>& argv,
                                     const std::string& name) {
  auto it = std::find(argv.begin(), argv.end(), name);
  if (it == argv.end() || it + 1 == argv.end()) return std::nullopt;
  return *(it + 1);
}

bool has_arg(const std::vector<std::string>& argv, const std::string& name) {
  return std::find(argv.begin(), argv.end(), name) != argv.end();
}

// The shared rig, every session stopped at the end.
struct Team : test::AgentsRig {
  using AgentsRig::AgentsRig;
  ~Team() { stop_sessions(); }

  // The outermost message of what `op` throws.
  template <class T>
  std::string error_of(asio::awaitable<T> op) {
    try {
      run(std::move(op));
    } catch (const Error& e) {
      return e.message();
    }
    return "no error";
  }

  SessionSpec spec(bool read_only = false) const {
    SessionSpec s;
    s.workdir = ws.path;
    s.read_only = read_only;
    return s;
  }
  Handle start(const std::string& agent, SessionSpec s) {
    return run(start_session(core, current(), agent, std::move(s)));
  }
  void deliver_to(const std::string& agent, const std::string& text) {
    run(deliver(core, current(), agent, text, true));
  }
  bool status_is(const std::string& agent, AgentState state) const {
    auto s = status(agent);
    return s && s->state == state;
  }
  // A process records itself once it runs, a little after its spawn.
  std::vector<std::string> argv(int n) const {
    EXPECT_TRUE(fake.recording().wait_starts(n));
    return fake.argv(n);
  }
  // The recording of the member's process: processes started close together record themselves
  // in any order, their settings name the member's guard policy.
  int start_of(const std::string& agent) const {
    std::string policy = "guard/" + agent + ".json";
    int found = 0;
    eventually([&] {
      for (int n = 1; n <= fake.starts(); ++n)
        if (arg_after(fake.argv(n), "--settings").value_or("").find(policy) != std::string::npos)
          found = n;
      return found != 0;
    });
    return found;
  }
};

std::string user_line(const std::string& text) {
  return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump();
}

// A turn that streams a little, stays busy for `ms`, then answers.
Turn slow_turn(const std::string& text, int ms) {
  return Turn{step::emit(line::message_start("msg_slow")), step::emit(line::text_delta("…")),
              step::sleep_ms(ms),
              step::emit(line::assistant("msg_slow", Json::array({line::text_block(text)}))),
              step::emit(line::result(std::nullopt))};
}

TEST(Sessions, DeliveryStartsTheSessionOnceAndReusesIt) {
  Team t(ClaudeScript().answer("Bonjour !").answer("Encore là."));
  t.deliver_to("chef", "hello");
  ASSERT_TRUE(eventually([&] { return t.chat_of("chef").size() == 1; }));
  EXPECT_EQ(t.chat_of("chef")[0], "Bonjour !");
  ASSERT_TRUE(eventually([&] { return t.status_is("chef", AgentState::Idle); }));

  auto argv = t.argv(1);
  EXPECT_EQ(t.fake.cwd(1), t.ws.path);
  EXPECT_EQ(arg_after(argv, "--permission-prompts"), "none");
  EXPECT_FALSE(has_arg(argv, "--permission-prompt-tool"));
  EXPECT_FALSE(has_arg(argv, "--resume"));
  EXPECT_EQ(t.fake.stdin_lines(1), std::vector<std::string>{user_line("hello")});

  // The tool endpoint's address and this session's token, in the CLI configuration and in the
  // guard policy's approval address.
  Json mcp = Json::parse(test::read_text(*arg_after(argv, "--mcp-config")));
  std::string url = mcp["mcpServers"]["pelko"]["url"];
  std::string bearer = mcp["mcpServers"]["pelko"]["headers"]["Authorization"];
  ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u);
  std::string token = bearer.substr(7);
  EXPECT_EQ(t.core.tool_caller(token), (Caller{t.ws.id, "chef"}));
  fs::path policy_file = t.ws.path / ".pelko/guard/chef.json";
  GuardPolicy policy = read_guard_policy(policy_file);
  EXPECT_EQ(policy.root, t.ws.path);
  EXPECT_EQ(policy.approval_url, std::regex_replace(url, std::regex("/mcp"), "/approve/" + token));
  EXPECT_FALSE(policy.writable_only);
  EXPECT_EQ(t.ws.sessions(), (SessionMap{{"chef", "00000001-fa6e-4000-8000-000000000000"}}));
  std::string policy_text = test::read_text(policy_file);

  // A second message goes to the same process; the policy is not written again.
  Handle first = t.registered("chef");
  t.deliver_to("chef", "again");
  ASSERT_TRUE(eventually([&] { return t.chat_of("chef").size() == 2; }));
  EXPECT_EQ(t.fake.starts(), 1);
  EXPECT_EQ(t.registered("chef"), first);
  EXPECT_EQ(test::read_text(policy_file), policy_text);
  // Same mode, other resume and ticket: still the same session.
  SessionSpec other = t.spec();
  other.resume = true;
  other.task = "T-9";
  EXPECT_EQ(t.start("chef", other), first);
  EXPECT_EQ(first->task(), std::nullopt);
}

// The prompt and the tool endpoint's token stand in files of the member's own, which only
// this user may read, not on the command line; they end with the process.
TEST(Sessions, TheCliReadsItsPromptAndTokenFromPrivateFilesThatEndWithIt) {
  Team t;
  t.deliver_to("chef", "hello");
  Handle chef = t.registered("chef");
  auto argv = t.argv(1);
  fs::path prompt = *arg_after(argv, "--append-system-prompt-file");
  fs::path mcp = *arg_after(argv, "--mcp-config");
  fs::path folder = t.ws.path / ".pelko/guard/chef";
  for (const fs::path& file : {prompt, mcp}) {
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  EXPECT_EQ(test::read_text(prompt).rfind("You are " + t.name("chef") + ", the project manager", 0),
            0u);
  std::string token = Json::parse(test::read_text(mcp))["mcpServers"]["pelko"]["headers"]
                          ["Authorization"].get<std::string>().substr(7);
  EXPECT_EQ(t.core.tool_caller(token), (Caller{t.ws.id, "chef"}));
  for (const auto& arg : argv) {
    EXPECT_EQ(arg.find(token), std::string::npos) << arg;
    EXPECT_EQ(arg.find("You are "), std::string::npos) << arg;
  }
  EXPECT_EQ(arg_after(argv, "--setting-sources"), "user");

  t.run(stop_session(t.core, t.ws.id, "chef"));
  t.run(chef->idle.wait_exit());
  ASSERT_TRUE(eventually([&] { return fs::is_empty(folder); }));
  EXPECT_TRUE(fs::exists(t.ws.path / ".pelko/guard/chef.json"));
}

TEST(Sessions, OnlyTheProjectManagerResumesItsSavedSession) {
  Team t;
  t.ws.save_session("chef", kChefSession);
  t.ws.save_session("ui", kUiSession);
  t.deliver_to("chef", "hi");
  t.deliver_to("ui", "hi");
  EXPECT_EQ(arg_after(t.argv(t.start_of("chef")), "--resume"), kChefSession);
  EXPECT_FALSE(has_arg(t.argv(t.start_of("ui")), "--resume"));
  EXPECT_TRUE(t.registered("chef")->resumed);
  EXPECT_FALSE(t.registered("ui")->resumed);
}

TEST(Sessions, AModeChangeReplacesTheSessionAndTheOldExitLeavesTheNewOneAlone) {
  Team t;
  t.deliver_to("ui", "draw");
  ASSERT_TRUE(eventually([&] { return t.chat_of("ui").size() == 1; }));
  Handle normal = t.registered("ui");

  SessionSpec review = t.spec(true);
  review.task = "T-2";
  Handle read_only = t.start("ui", review);
  ASSERT_NE(read_only, normal);
  EXPECT_TRUE(read_only->read_only);
  EXPECT_EQ(read_only->task(), "T-2");
  EXPECT_EQ(*read_guard_policy(t.ws.path / ".pelko/guard/ui.json").writable_only,
            t.ws.path / ".pelko-read-only");

  // The replaced session's exit has been handled: the new session keeps its status.
  t.run(normal->idle.wait_exit());
  EXPECT_EQ(t.status("ui"), (AgentStatus{AgentState::Idle, std::nullopt}));
  EXPECT_EQ(t.registered("ui"), read_only);

  // Delivery wants a normal session: the read-only one goes.
  t.deliver_to("ui", "draw again");
  EXPECT_NE(t.registered("ui"), read_only);
  EXPECT_FALSE(t.registered("ui")->read_only);

  // An unknown member: refused, and the member's old session of another mode is gone.
  EXPECT_EQ(t.error_of(start_session(t.core, t.current(), "zed", t.spec())), "agent inconnu : zed");
  EXPECT_EQ(t.registered("zed"), nullptr);
}

TEST(Sessions, AFailedStartRegistersNothing) {
  test::FakeBwrap bwrap;
  bwrap.probe(1, "bwrap: No permissions to create new namespace");
  struct Case {
    std::string label;
    std::function<void(Team&)> setup;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no CLI", [](Team&) {}, "impossible de lancer claude"},
      {"files cannot be written",
       [](Team& t) { test::write_text(t.ws.path / ".pelko/guard/chef", "in the way"); },
       "impossible d'écrire les fichiers de session de chef"},
      // A link shipped as the member's folder would take the token elsewhere, and the
      // clearing of earlier sessions' files with it.
      {"the member's folder is a link",
       [](Team& t) {
         test::write_text(t.root / "elsewhere/keep", "mine");
         fs::create_directories(t.ws.path / ".pelko/guard");
         fs::create_directory_symlink(t.root / "elsewhere", t.ws.path / ".pelko/guard/chef");
       },
       "impossible d'écrire les fichiers de session de chef"},
      {"sandbox required",
       [&](Team& t) {
         auto s = t.core.state();
         Workspace* w = s->workspace(t.ws.id);
         w->policy.sandbox = w->config.policy.sandbox = true;
       },
       "bac à sable indisponible (bubblewrap refusé : bwrap: No permissions to create new "
       "namespace). Aucun agent "
       "ne démarre sans bac à sable ; pour l'accepter, désactivez-le dans Sécurité."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Team t;
    test::ScopedEnv missing("PELKO_CLAUDE_BIN", c.label == "no CLI" ? (t.root / "none").string()
                                                                    : t.fake.bin().string());
    test::EnvScope path = bwrap.set_env();
    c.setup(t);
    EXPECT_EQ(t.error_of(start_session(t.core, t.current(), "chef", t.spec())), c.error);
    EXPECT_EQ(t.registered("chef"), nullptr);
    EXPECT_EQ(t.status("chef"), std::nullopt);
    EXPECT_EQ(t.fake.starts(), 0);
    // The files written for the start went with it.
    fs::path folder = t.ws.path / ".pelko/guard/chef";
    EXPECT_TRUE(fs::is_symlink(folder) || !fs::is_directory(folder) || fs::is_empty(folder));
    if (fs::exists(t.root / "elsewhere")) {
      EXPECT_EQ(std::distance(fs::directory_iterator(t.root / "elsewhere"), fs::directory_iterator()), 1);
      EXPECT_EQ(test::read_text(t.root / "elsewhere/keep"), "mine");
    }
  }
}

TEST(Sessions, ACliThatDiesBeforeItsStartIsExplained) {
  Team t(ClaudeScript().on_start(Turn{step::sleep_ms(200),
                                      step::to_stderr("loading\nError: invalid API key\n"),
                                      step::exit_with(1)}));
  t.deliver_to("chef", "hi");
  ASSERT_TRUE(eventually([&] { return t.status_is("chef", AgentState::Error); }));
  EXPECT_EQ(t.status("chef")->detail, "Error: invalid API key");
  EXPECT_EQ(t.chat_of("system"),
            std::vector<std::string>{"Claude Code n'a pas démarré : Error: invalid API key"});
  EXPECT_EQ(t.registered("chef"), nullptr);
  EXPECT_EQ(t.fake.starts(), 1);
}

TEST(Sessions, AResumeThatFailsBeforeItsStartIsRetriedOnceWithoutIt) {
  Team t;
  // As the real CLI does: the message on stderr, an error result, no init line.
  t.fake.for_start(
      1, ClaudeScript().on_start(Turn{
             step::sleep_ms(200), step::to_stderr("No conversation found with session ID: gone\n"),
             step::emit(line::result("error_during_execution")), step::exit_with(1)}));
  t.ws.save_session("chef", kGoneSession);
  SessionSpec ticket = t.spec();
  ticket.resume = true;
  ticket.task = "T-4";
  Handle first = t.start("chef", ticket);
  EXPECT_TRUE(first->resumed);
  t.run(send_to(t.core, t.current(), "chef", first, "where are we?", true));

  ASSERT_TRUE(eventually([&] { return t.chat_of("chef").size() == 1; }));
  EXPECT_EQ(t.chat_of("chef")[0], "OK");
  EXPECT_EQ(arg_after(t.argv(1), "--resume"), kGoneSession);
  EXPECT_FALSE(has_arg(t.argv(2), "--resume"));
  EXPECT_EQ(t.fake.stdin_lines(2), std::vector<std::string>{user_line("where are we?")});
  Handle fresh = t.registered("chef");
  ASSERT_NE(fresh, first);
  EXPECT_FALSE(fresh->resumed);
  EXPECT_EQ(fresh->task(), "T-4");  // the ticket goes on in the fresh session
  EXPECT_TRUE(t.chat_of("system").empty());
  EXPECT_EQ(t.ws.sessions(), (SessionMap{{"chef", "00000002-fa6e-4000-8000-000000000000"}}));
}

TEST(Sessions, AnInterruptStopsTheTurnAndKeepsTheSession) {
  Team t(ClaudeScript().turn(test::stuck_turn()).answer("Je reprends."));
  const std::string nobody = "Personne ne travaille en ce moment.";
  t.run(interrupt(t.core, t.ws.id, std::nullopt));
  EXPECT_EQ(t.chat_of("system"), std::vector<std::string>{nobody});

  t.deliver_to("chef", "long job");
  Handle idle_ui = t.start("ui", t.spec());
  int chef = t.start_of("chef");
  int ui = t.start_of("ui");
  ASSERT_EQ(t.fake.wait_stdin_lines(chef, 1).size(), 1u);
  // The designer's session is open but idle: nobody to stop.
  t.run(interrupt(t.core, t.ws.id, "ui"));
  EXPECT_EQ(t.chat_of("system"), (std::vector<std::string>{nobody, nobody}));

  t.run(interrupt(t.core, t.ws.id, std::nullopt));
  auto lines = t.fake.wait_stdin_lines(chef, 2);
  ASSERT_EQ(lines.size(), 2u);
  std::regex control(
      R"(\{"request":\{"subtype":"interrupt"\},"request_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","type":"control_request"\})");
  EXPECT_TRUE(std::regex_match(lines[1], control)) << lines[1];
  EXPECT_EQ(t.chat_of("system").back(), t.name("chef") + " s'est arrêté.");
  ASSERT_TRUE(eventually([&] { return t.status_is("chef", AgentState::Idle); }));
  EXPECT_EQ(t.fake.stdin_lines(ui).size(), 0u);  // nothing written to the idle designer

  // The session stays open and takes the next message; the interrupted turn's error is not shown.
  Handle session = t.registered("chef");
  t.deliver_to("chef", "go on");
  ASSERT_TRUE(eventually([&] { return !t.chat_of("chef").empty(); }));
  EXPECT_EQ(t.chat_of("chef"), std::vector<std::string>{"Je reprends."});
  EXPECT_EQ(t.registered("chef"), session);
  EXPECT_EQ(t.fake.starts(), 2);
  EXPECT_EQ(t.chat_of("system").size(), 3u);
}

// A reset that comes while the project manager is busy: the report request waits in the CLI's
// queue behind the running turn, and the session is closed only once the report turn ends.
TEST(Reset, TheProjectManagerWritesItsReportBeforeTheSessionCloses) {
  Team t(
      ClaudeScript()
          .turn(slow_turn("Travail fini", 400))
          .turn(Turn{step::emit(line::message_start("msg_report")),
                     step::emit(line::assistant(
                         "msg_report", Json::array({line::tool_use_block("mcp__pelko__write_report",
                                                                         {{"title", "Bilan"}})}))),
                     step::sleep_ms(300),
                     step::emit(line::assistant("msg_ok", Json::array({line::text_block("OK")}))),
                     step::emit(line::result(std::nullopt))}));
  t.deliver_to("chef", "work");
  Handle chef = t.registered("chef");
  t.run(reset_chat(t.core, t.ws.id, std::nullopt));

  ASSERT_TRUE(eventually([&] { return !t.events<event::ChatReset>().empty(); }));
  auto resets = t.events<event::ChatReset>();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], (event::ChatReset{"chef", t.name("chef")}));

  auto lines = t.fake.stdin_lines(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[1])["message"]["content"],
            "[Pelko] The user is starting a new discussion; this session will be closed. Before "
            "that: call write_report with a short report of this discussion (what was done, what "
            "remains, problems), and record_decision for each durable decision taken that is not "
            "recorded yet. Then answer only: OK");
  // Both turns ended before the close: the report turn ran to its end.
  EXPECT_EQ(t.current().usage.at("chef").turns, 2u);
  auto details = t.details("chef");
  EXPECT_NE(std::find(details.begin(), details.end(), "rédige le compte rendu"), details.end());
  EXPECT_TRUE(t.chat_of("chef").empty());
  EXPECT_TRUE(t.events<event::AgentTool>().empty());

  EXPECT_EQ(t.status("chef"), (AgentStatus{AgentState::Stopped, std::nullopt}));
  EXPECT_EQ(t.registered("chef"), nullptr);
  EXPECT_TRUE(t.ws.sessions().empty());
  EXPECT_TRUE(chef->muted);
}

// A notice that came while the project manager was busy was taken into its running turn, as
// the CLI does during a tool call: two messages, one turn. The reset still waits only for
// the report turn.
TEST(Reset, AMessageTakenIntoTheRunningTurnDoesNotHoldTheResetBack) {
  Team t(ClaudeScript().absorb_during_turns().turn(slow_turn("Travail fini", 300)).answer("OK"));
  t.deliver_to("chef", "work");
  t.run(deliver(t.core, t.current(), "chef", "[Pelko] Ticket T-1 is done.", false));
  ASSERT_TRUE(eventually([&] { return t.current().usage.count("chef") == 1; }));
  ASSERT_EQ(t.current().usage.at("chef").turns, 1u);
  t.run(reset_chat(t.core, t.ws.id, std::nullopt));

  ASSERT_TRUE(eventually([&] { return !t.events<event::ChatReset>().empty(); }, 10s));
  EXPECT_EQ(t.fake.stdin_lines(1).size(), 3u);
  EXPECT_EQ(t.current().usage.at("chef").turns, 2u);  // the report turn ran to its end
  EXPECT_EQ(t.status("chef"), (AgentStatus{AgentState::Stopped, std::nullopt}));
}

// The CLI answers its own commands ("/cost", "/review"...) with a result and no replay, and
// holds one that comes during a turn until that turn has ended. Such a message still counts:
// "Nouvelle discussion" waits only for the report, whether the commands came alone or queued
// behind a running turn that took a notice and the report request into itself. A reset held
// by an uncounted message ends only at its 120 s limit, far past the 10 s allowed here.
TEST(Reset, ACommandTheCliAnswersItselfDoesNotHoldTheResetBack) {
  struct Case {
    std::string label;
    std::vector<std::string> before;  // delivered to the project manager, in order
    bool wait_idle;                   // the reset comes once they are answered, or at once
    std::uint64_t turns;              // results by the close: the report's turn included
  };
  std::vector<Case> cases = {
      {"one command", {"/cost"}, true, 2},
      {"two commands at once", {"/cost", "/context"}, true, 3},
      {"a command behind a running turn", {"work", "/cost", "[Pelko] Ticket T-1 is done."}, false,
       2},
  };
  // It takes a moment: a reset that closed the session before the last result would cut it.
  Turn answer{step::emit(line::assistant("msg_cmd", Json::array({line::text_block("0 $")}))),
              step::sleep_ms(200), step::emit(line::result(std::nullopt))};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Team t(ClaudeScript()
               .absorb_during_turns()
               .command("/cost", answer)
               .command("/context", answer)
               .turn(slow_turn("Travail fini", 300)));
    auto turns = [&t] {
      auto usage = t.current().usage;
      return usage.count("chef") ? usage.at("chef").turns : 0;
    };
    for (const auto& text : c.before) t.deliver_to("chef", text);
    if (c.wait_idle) {
      ASSERT_TRUE(eventually([&] { return turns() == c.before.size(); }));
    }
    t.run(reset_chat(t.core, t.ws.id, std::nullopt));

    ASSERT_TRUE(eventually([&] { return !t.events<event::ChatReset>().empty(); }, 10s));
    EXPECT_EQ(t.fake.stdin_lines(1).size(), c.before.size() + 1);
    EXPECT_EQ(turns(), c.turns);  // the report turn ran to its end
    EXPECT_EQ(t.status("chef"), (AgentStatus{AgentState::Stopped, std::nullopt}));
  }
}

TEST(Reset, OtherCasesCloseAtOnceOrStartOnlyForTheReport) {
  struct Case {
    std::string label;
    std::string member;
    bool running;
    bool saved;
    int starts;
    std::vector<std::string> first_input;
  };
  const std::string report_start = "[Pelko] The user is starting a new discussion";
  std::vector<Case> cases = {
      {"expert with a session", "ui", true, true, 1, {"draw"}},
      {"manager with a saved session only", "chef", false, true, 1, {report_start}},
      {"manager with nothing", "chef", false, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Team t;
    if (c.saved) t.ws.save_session(c.member, saved_session(c.member));
    if (c.running) {
      t.deliver_to(c.member, "draw");
      ASSERT_TRUE(eventually([&] { return t.status_is(c.member, AgentState::Idle); }));
    }
    std::optional<std::string> agent = c.member == "chef" ? std::nullopt : std::optional(c.member);
    t.run(reset_chat(t.core, t.ws.id, agent));
    ASSERT_TRUE(eventually([&] { return !t.events<event::ChatReset>().empty(); }));

    EXPECT_EQ(t.fake.starts(), c.starts);
    if (c.starts) {
      // Each input line's text, the report request cut to its first words.
      std::vector<std::string> inputs;
      for (const auto& l : t.fake.stdin_lines(1)) {
        std::string content = Json::parse(l)["message"]["content"];
        inputs.push_back(content.rfind(report_start, 0) == 0 ? report_start : content);
      }
      EXPECT_EQ(inputs, c.first_input);
    }
    if (!c.running && c.saved) {
      EXPECT_EQ(arg_after(t.argv(1), "--resume"), saved_session(c.member));
    }
    EXPECT_EQ(t.status(c.member), (AgentStatus{AgentState::Stopped, std::nullopt}));
    EXPECT_EQ(t.registered(c.member), nullptr);
    EXPECT_EQ(t.ws.sessions().count(c.member), 0u);
    EXPECT_EQ(t.events<event::ChatReset>().size(), 1u);
  }

  Team t;
  EXPECT_EQ(t.error_of(reset_chat(t.core, t.ws.id, "zed")), "agent inconnu : zed");
  EXPECT_EQ(t.error_of(reset_chat(t.core, "nope", std::nullopt)), "workspace inconnu");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(t.events<event::ChatReset>().empty());
}

TEST(Sessions, StoppedSessionsEndAndTakeNoMoreMessages) {
  Team t;
  t.deliver_to("chef", "hi");
  t.deliver_to("ui", "hi");
  Handle chef = t.registered("chef");
  Handle ui = t.registered("ui");
  ASSERT_TRUE(eventually([&] { return t.status_is("ui", AgentState::Idle); }));

  t.run(stop_session(t.core, t.ws.id, "ui"));
  t.run(stop_session(t.core, t.ws.id, "nobody"));
  EXPECT_EQ(t.registered("ui"), nullptr);
  t.run(ui->idle.wait_exit());
  EXPECT_EQ(t.status("ui"), (AgentStatus{AgentState::Stopped, std::nullopt}));
  // A handle kept after the stop: the write fails, the status stays, the text waits as pending.
  EXPECT_ANY_THROW(t.run(send_to(t.core, t.current(), "ui", ui, "still there?", true)));
  EXPECT_EQ(t.status("ui"), (AgentStatus{AgentState::Stopped, std::nullopt}));
  EXPECT_EQ(ui->pending(), "still there?");

  // Removing the workspace stops what it still runs.
  t.run(remove_workspace_and_stop(t.core, t.ws.id));
  EXPECT_FALSE(t.core.workspace(t.ws.id));
  EXPECT_EQ(t.registered("chef"), nullptr);
  t.run(chef->idle.wait_exit());
  EXPECT_ANY_THROW(t.run(chef->send_message("still there?")));
}

}  // namespace
}  // namespace pelko
