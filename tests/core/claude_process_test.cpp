/*
 * Runs ClaudeSession, the search for the CLI, its environment and the account identity against a
 * fake CLI that records how it was started. A test writes the fake's script, points the
 * environment at it with set_env, runs the code on an io_context through on_io and then reads the
 * recording. Session output arrives as items on a channel, collected until Exited. Environment
 * variables and the current folder belong to the whole process, so they are changed by scoped
 * objects that must stay alive during the run.
 */
#include "core/claude_process.hpp"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/core.hpp"
#include "core/guard_scope.hpp"
#include "support/stand_ins.hpp"
#include "support/temp.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using claude::ClaudeSession;
using claude::Output;
using claude::SpawnConfig;
using test::ClaudeScript;
using test::FakeClaude;
using test::ScopedEnv;
using test::TempDir;
namespace step = test::step;

// Runs `body` on a fresh io_context until it and everything it started have ended.
template <class T>
T on_io(std::function<asio::awaitable<T>()> body) {
  asio::io_context io;
  // A lambda coroutine reaches its captures through the lambda object. That object lives in
  // `body`, a parameter that outlasts the io_context and so the coroutine.
  auto result = asio::co_spawn(io, body(), asio::use_future);
  // Returns as soon as no work is left; the 60 seconds only bound a hang.
  io.run_for(60s);
  // Polls without waiting: once run_for has returned nothing drives the task, so get() on an
  // unfinished future would block forever. On a finished one, get() also rethrows what the body
  // threw.
  if (result.wait_for(0s) != std::future_status::ready) throw Error("the test's task hung");
  return result.get();
}

// Also stops when the channel yields no item. Exited is kept as the last element, so callers can
// check its text.
asio::awaitable<std::vector<Output>> until_exited(const async::Channel<Output>& channel) {
  std::vector<Output> items;
  while (auto item = co_await channel.recv()) {
    bool last = std::holds_alternative<claude::output::Exited>(*item);
    items.push_back(std::move(*item));
    if (last) break;
  }
  co_return items;
}

// Starts a session, lets `act` use it and returns every item up to `Exited`: the process
// must end by itself or be killed by `act`.
std::vector<Output> run_session(
    SpawnConfig config,
    std::function<asio::awaitable<void>(ClaudeSession&)> act = [](ClaudeSession&)
        -> asio::awaitable<void> { co_return; }) {
  return on_io<std::vector<Output>>([&]() -> asio::awaitable<std::vector<Output>> {
    async::Channel<Output> channel;
    auto session =
        ClaudeSession::spawn(co_await asio::this_coro::executor, std::move(config), channel);
    // Nothing receives from the channel until `act` is done, so `act` must not wait for an item to
    // be taken.
    co_await act(session);
    co_return co_await until_exited(channel);
  });
}

// Its model, prompt path and settings appear again in session_args: change both together. The
// tests do not create the prompt file, they only look for its path among the arguments.
SpawnConfig plain_config(const fs::path& workdir) {
  SpawnConfig c;
  c.workdir = workdir;
  c.model = "sonnet";
  c.system_prompt_file = "/p/.pelko/guard/dev/prompt.md";
  c.settings = R"({"hooks":{}})";
  return c;
}

// The full argument list for plain_config, compared in order. "medium" is expected although
// plain_config sets no effort. `prompts` is "none" without a permission prompt tool and "host"
// with one.
std::vector<std::string> session_args(const std::string& prompts) {
  return {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
          "--include-partial-messages", "--replay-user-messages", "--permission-mode",
          "acceptEdits",
          "--permission-prompts", prompts, "--model", "sonnet", "--effort", "medium",
          "--append-system-prompt-file", "/p/.pelko/guard/dev/prompt.md",
          "--system-prompt-snapshot", "off", "--settings", R"({"hooks":{}})",
          "--setting-sources", "user",
          "--disallowedTools", "AskUserQuestion EnterPlanMode ExitPlanMode"};
}

// Declare it after the TempDir it enters: locals are destroyed in reverse order, so the process
// leaves the folder before the TempDir goes.
class CurrentDir {
 public:
  explicit CurrentDir(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~CurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(FindClaude, CandidatesInOrder) {
  TempDir t;
  // This variable wins over every other candidate, as the end of the test shows, so a value from
  // the machine would hide the search.
  ScopedEnv no_bin("PELKO_CLAUDE_BIN", std::nullopt);
  ScopedEnv home("HOME", t.path().string());
  // A "claude" in the current folder and in a relative entry: never taken.
  test::write_text(t / "claude", "");
  test::write_text(t / "rel/claude", "");
  CurrentDir cwd(t.path());
  // A folder named "claude" on the PATH must be passed over, not returned as the program.
  fs::create_directories(t / "folder/claude");
  test::write_text(t / "real/claude-1.0", "");
  fs::create_directories(t / "linked");
  // A link to the program is accepted, and the path returned is the link's own, not its target's.
  fs::create_symlink(t / "real/claude-1.0", t / "linked/claude");
  fs::path skipped = t / "folder";

  // Four entries in turn: an empty one, which stands for the current folder, a relative one, one
  // whose "claude" is a folder, and the one that must win.
  ScopedEnv path("PATH", ":rel:" + skipped.string() + ":" + (t / "linked").string());
  EXPECT_EQ(claude::find_claude(), t / "linked/claude");

  // Only entries that are never taken remain, and HOME holds no installation yet, so the search
  // has to fail.
  ScopedEnv no_path("PATH", ":rel");
  try {
    claude::find_claude();
    ADD_FAILURE() << "found a CLI";
  } catch (const Error& e) {
    EXPECT_EQ(display(e), "Claude Code introuvable : installez-le ou définissez PELKO_CLAUDE_BIN");
  }
  test::write_text(t / ".claude/local/claude", "");
  EXPECT_EQ(claude::find_claude(), t / ".claude/local/claude");
  // The copy under .claude/local still exists, so this result proves that .local/bin comes first.
  test::write_text(t / ".local/bin/claude", "");
  EXPECT_EQ(claude::find_claude(), t / ".local/bin/claude");

  // The override is returned without a check that it exists; a wrong path shows up when the
  // process is started, as in StartFailures.
  ScopedEnv bin("PELKO_CLAUDE_BIN", "/no/such/claude");
  EXPECT_EQ(claude::find_claude(), "/no/such/claude");
}

TEST(ToolchainEnv, AndroidSdkOnlyWithPlatformsAndNoAndroidHome) {
  TempDir t;
  ScopedEnv home("HOME", t.path().string());
  ScopedEnv java("JAVA_HOME", "/jdk");  // keeps the machine's Android Studio out of it
  std::string sdk = (t / "Android/Sdk").string();
  claude::EnvList adb_only{{"ADB_SERVER_SOCKET", "tcp:5038"}};
  claude::EnvList with_sdk{
      {"ADB_SERVER_SOCKET", "tcp:5038"}, {"ANDROID_HOME", sdk}, {"ANDROID_SDK_ROOT", sdk}};
  {
    ScopedEnv unset("ANDROID_HOME", std::nullopt);
    // The Sdk folder alone is not enough: it is reported only once it contains "platforms".
    fs::create_directories(t / "Android/Sdk");
    EXPECT_EQ(claude::toolchain_env(), adb_only);
    fs::create_directories(t / "Android/Sdk/platforms");
    EXPECT_EQ(claude::toolchain_env(), with_sdk);
  }
  // Set but empty still counts as set, so the SDK found under HOME is not offered.
  ScopedEnv set("ANDROID_HOME", "");
  ScopedEnv root("ANDROID_SDK_ROOT", std::nullopt);
  EXPECT_EQ(claude::toolchain_env(), adb_only);
}

TEST(ClaudeSession, CommandLineAndEnvironment) {
  TempDir t;
  // The fake exits on its own as soon as it starts, which run_session needs when no `act` kills
  // it.
  FakeClaude fake(ClaudeScript().on_start({step::exit_with(0)}));
  auto env = fake.set_env();
  // Unset here, so that its absence from the child shows that the session adds none without a
  // profile.
  ScopedEnv no_profile("CLAUDE_CONFIG_DIR", std::nullopt);
  // The user's CDPATH would take an agent's `cd dir` elsewhere than the guard reads it.
  ScopedEnv cdpath("CDPATH", t.path().string());

  run_session(plain_config(t.path()));
  // The recording numbers the starts from 1; the second session below is therefore number 2.
  EXPECT_EQ(fake.recording().program(1), FakeClaude::bin().string());
  EXPECT_EQ(fake.argv(1), session_args("none"));
  EXPECT_EQ(fake.cwd(1), t.path());
  EXPECT_EQ(fake.env(1).count("CLAUDE_CONFIG_DIR"), 0u);
  EXPECT_EQ(fake.env(1).at("ADB_SERVER_SOCKET"), "tcp:5038");
  EXPECT_EQ(fake.env(1).count("CDPATH"), 0u);

  SpawnConfig full = plain_config(t.path());
  full.resume = "sess-1";
  full.claude_config_dir = t / "profile";
  full.mcp_config_file = t / "mcp.json";
  full.permission_prompt_tool = "mcp__pelko__approve";
  run_session(full);
  // A permission prompt tool changes --permission-prompts from "none" to "host". The optional
  // arguments follow the fixed ones in this order: resume, MCP file, prompt tool.
  auto expected = session_args("host");
  for (std::string extra : {std::string("--resume"), std::string("sess-1"),
                            std::string("--mcp-config"), (t / "mcp.json").string(),
                            std::string("--permission-prompt-tool"),
                            std::string("mcp__pelko__approve")})
    expected.push_back(extra);
  EXPECT_EQ(fake.argv(2), expected);
  EXPECT_EQ(fake.env(2).at("CLAUDE_CONFIG_DIR"), (t / "profile").string());
}

TEST(ClaudeSession, SandboxedFormRunsBwrapWithTheListFirst) {
  TempDir t;
  FakeClaude fake(ClaudeScript().on_start({step::exit_with(0)}));
  test::FakeBwrap bwrap;
  auto env = fake.set_env();
  auto path = bwrap.set_env();
  ScopedEnv guard("PELKO_GUARD_BIN", PELKO_EXE);
  SpawnConfig c = plain_config(t.path());
  c.claude_config_dir = t / "profile";
  c.sandbox = std::vector<std::string>{"--die-with-parent", "--chdir", t.path().string()};

  run_session(c);
  // The recording of call 1 is read below, so the test stops here if there was none.
  ASSERT_EQ(bwrap.calls(), 1);
  // The CLI becomes itself through the guard executable, which scopes it first.
  std::vector<std::string> expected = *c.sandbox;
  // The first "--" ends bubblewrap's options and the second ends those of the guard executable.
  // What follows is the CLI with the same arguments as outside the sandbox.
  expected.insert(expected.end(), {"--", PELKO_EXE, "--pelko-scope", std::string(scope::name(scope::current())),
                                   "--", FakeClaude::bin().string()});
  for (const auto& a : session_args("none")) expected.push_back(a);
  EXPECT_EQ(bwrap.argv(1), expected);
  // bubblewrap hands the environment on to the CLI.
  EXPECT_EQ(fake.argv(1), session_args("none"));
  EXPECT_EQ(fake.env(1).at("CLAUDE_CONFIG_DIR"), (t / "profile").string());
}

TEST(ClaudeSession, StartFailures) {
  TempDir t;
  ScopedEnv bin("PELKO_CLAUDE_BIN", (t / "missing").string());
  // The io_context is never run: the failure has to come from spawn itself, as an exception, and
  // not later through the channel.
  asio::io_context io;
  async::Channel<Output> channel;
  try {
    ClaudeSession::spawn(io.get_executor(), plain_config(t.path()), channel);
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "impossible de lancer claude");
    EXPECT_GE(e.chain().size(), 2u);  // the system's error as the cause
  }
}

TEST(ClaudeSession, SendWritesOneSortedLine) {
  TempDir t;
  FakeClaude fake(ClaudeScript().default_turn({}));
  auto env = fake.set_env();
  run_session(plain_config(t.path()), [&](ClaudeSession& s) -> asio::awaitable<void> {
    // Built before the co_await: g++ 12 rejects string literals inside one.
    std::string text = "say \"hi\"\nthen é";
    Json control = {{"type", "control_request"}, {"request_id", "r1"}};
    co_await s.send(text);
    co_await s.write_line(control);
    // Killing right after the writes could end the fake before it has read both lines, and
    // stdin_lines would then come up short.
    fake.wait_stdin_lines(1, 2);
    co_await s.kill();
  });
  // The line break inside the text is escaped, so one message stays one line of input. Keys are in
  // alphabetical order at both levels, and é is written as it is, not as an escape.
  EXPECT_EQ(fake.stdin_lines(1),
            (std::vector<std::string>{
                R"({"message":{"content":"say \"hi\"\nthen é","role":"user"},"type":"user"})",
                R"({"request_id":"r1","type":"control_request"})"}));
}

TEST(ClaudeSession, OutputLinesBecomeItemsThenExited) {
  TempDir t;
  // A 3 MiB line does not arrive in one read from a pipe, so the reader has to join many pieces
  // before it parses.
  std::string big(3 * 1024 * 1024, 'z');
  // 3000 one-byte characters, then 2000 of two bytes each: 7000 bytes in all. The tail expected in
  // Exited is the last 2000 characters, 4000 bytes, so every x is cut off and no é is split.
  std::string err = std::string(3000, 'x') + [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "é";
    return s;
  }();
  Json big_delta = test::line::text_delta(big);
  // The script covers the ways a line can end or be damaged: a carriage return before the newline,
  // a line that is not JSON, a byte that is not valid UTF-8, and a last line without a newline,
  // which must still be read when the output ends.
  FakeClaude fake(ClaudeScript().on_start({
      step::raw(R"({"type":"system","subtype":"init","session_id":"s1"})"
                "\r\n"),
      step::emit(big_delta),
      step::raw("not json\n"),
      step::bytes("{\"type\":\"system\",\"subtype\":\"task_summary\",\"detail\":\"a\xff" "b\"}\n"),
      step::to_stderr(err),
      step::raw(R"({"type":"system","subtype":"task_summary","detail":"last"})"),
      step::exit_with(3),
  }));
  auto env = fake.set_env();
  auto items = run_session(plain_config(t.path()));

  std::string tail;
  for (int i = 0; i < 2000; ++i) tail += "é";
  // The unreadable line leaves no item, and the byte 0xff has become U+FFFD, the three bytes EF BF
  // BD. Exited comes after all the output and carries the end of stderr; exit code 3 does not
  // appear in it.
  std::vector<Output> expected{
      claude::output::Init{"s1"},
      claude::output::Delta{"", big},
      claude::output::TaskSummary{"a\xEF\xBF\xBD" "b"},
      claude::output::TaskSummary{"last"},
      claude::output::Exited{tail},
  };
  // Stops on a different length, so that expected[i] stays in range.
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(items[i] == expected[i]) << i;
}

TEST(ClaudeSession, KillEndsTheProcessAndLaterWritesFail) {
  TempDir t;
  // Sleeps for as long as on_io is willing to wait, so only the kill can end this session in time.
  FakeClaude fake(ClaudeScript().on_start({step::sleep_ms(60000)}));
  auto env = fake.set_env();
  bool write_failed = false;
  auto items = on_io<std::vector<Output>>([&]() -> asio::awaitable<std::vector<Output>> {
    async::Channel<Output> channel;
    auto session =
        ClaudeSession::spawn(co_await asio::this_coro::executor, plain_config(t.path()), channel);
    // The fake must have recorded its start before it is killed, or there would be no first run to
    // ask about below.
    fake.recording().wait_starts(1);
    co_await session.kill();
    co_await session.kill();  // already ended: nothing happens
    auto items = co_await until_exited(channel);
    std::string text = "too late";
    // The session object outlives its process, and a write to it must then be reported as an
    // Error, not silently lost.
    try {
      co_await session.send(text);
    } catch (const Error&) {
      write_failed = true;
    }
    co_return items;
  });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0] == Output(claude::output::Exited{""}));
  EXPECT_TRUE(write_failed);
  EXPECT_FALSE(fake.exit_code(1));  // killed, not ended by itself
}

Identity who(bool logged_in, std::optional<std::string> email = std::nullopt,
             std::optional<std::string> org = std::nullopt,
             std::optional<std::string> plan = std::nullopt) {
  return Identity{logged_in, std::move(email), std::move(org), std::move(plan)};
}

Identity identity_now(std::optional<fs::path> profile = std::nullopt,
                      std::chrono::milliseconds limit = claude::kAuthTimeout) {
  return on_io<Identity>([&]() -> asio::awaitable<Identity> {
    co_return co_await claude::identity(profile, limit);
  });
}

TEST(Identity, AuthStatusOutputs) {
  struct Case {
    // loggedIn must be the boolean true, and an optional member that is null or of the wrong type
    // reads as absent. Text after the object spoils the whole output, which then reads as logged
    // out, as empty output does.
    std::string out;
    int exit_code;
    Identity want;
  } cases[] = {
      {R"({"loggedIn":true,"email":"a@b.c","orgName":"Org","subscriptionType":"max"})", 0,
       who(true, "a@b.c", "Org", "max")},
      {R"({"loggedIn": true, "email": null, "orgName": 3})", 0, who(true)},
      {R"({"loggedIn":"true","email":"a@b.c"})", 0, who(false, "a@b.c")},
      {" {\"loggedIn\":true}\n", 1, who(true)},  // the exit status is not looked at
      {"{\"loggedIn\":true}\nmore text\n", 0, who(false)},
      {"", 0, who(false)},
  };
  FakeClaude fake;
  auto env = fake.set_env();
  for (const auto& c : cases) {
    fake.script(ClaudeScript().auth_output(c.out, c.exit_code, "noise"));
    EXPECT_EQ(identity_now(), c.want) << c.out;
  }
}

TEST(Identity, RunsAuthStatusWithTheProfileAndGivesUpInTime) {
  TempDir t;
  FakeClaude fake;
  auto env = fake.set_env();
  // No script has been set, so this is the fake's own answer to "auth status".
  EXPECT_EQ(identity_now(t / "profile"), who(true, "fake@example.com"));
  EXPECT_EQ(fake.argv(1), (std::vector<std::string>{"auth", "status"}));
  EXPECT_EQ(fake.env(1).at("CLAUDE_CONFIG_DIR"), (t / "profile").string());

  fake.script(ClaudeScript().auth_hang());
  try {
    // The limit is passed in so that the test need not sit through kAuthTimeout; 300 ms is worded
    // as 0.3 s in the error.
    identity_now(std::nullopt, 300ms);
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "timed out after 0.3 s");
  }
}

TEST(RefreshIdentity, StoresAnnouncesAndFallsBackToLoggedOut) {
  TempDir t;
  FakeClaude fake;
  auto env = fake.set_env();
  ScopedEnv no_profile("CLAUDE_CONFIG_DIR", std::nullopt);
  Core core = Core::create(t / "config", 7777);
  std::vector<std::string> ids;
  {
    auto s = core.state();
    s->registry.accounts.push_back(Account{"pro", "Pro", (t / "pro").string()});
    // The ids are read back from the registry instead of assuming that "pro" is the only account,
    // and the counts below rest on ids.size().
    for (const auto& a : s->registry.accounts) ids.push_back(a.id);
  }
  auto announced = [&] {
    // Counts from the first event on, so the number only grows: ids.size() after the full refresh,
    // one more after the failed one.
    std::size_t n = 0;
    for (const auto& e : core.events_since(0))
      n += std::holds_alternative<event::RegistryChanged>(e.body);
    return n;
  };
  auto refresh = [&](std::string id) {
    on_io<bool>([&]() -> asio::awaitable<bool> {
      co_await core.refresh_identity(id);
      co_return true;
    });
  };
  auto identity_of = [&](const std::string& id) {
    auto s = core.state();
    // at() throws for an id with no stored identity, so a refresh that stored nothing fails the
    // test.
    return s->identities.at(id);
  };

  // An unknown id starts no process, announces nothing and leaves no entry behind.
  refresh("nobody");
  EXPECT_EQ(fake.starts(), 0);
  EXPECT_EQ(announced(), 0u);
  EXPECT_EQ(core.state()->identities.count("nobody"), 0u);

  on_io<bool>([&]() -> asio::awaitable<bool> {
    co_await core.refresh_identities();
    co_return true;
  });
  ASSERT_EQ(fake.starts(), static_cast<int>(ids.size()));
  // "pro" was appended last and the refresh follows the registry's order, so the last start is the
  // one with its profile.
  EXPECT_EQ(fake.env(static_cast<int>(ids.size())).at("CLAUDE_CONFIG_DIR"), (t / "pro").string());
  EXPECT_EQ(identity_of("pro"), who(true, "fake@example.com"));
  EXPECT_EQ(announced(), ids.size());

  std::vector<std::string> warnings;
  std::mutex m;
  log::set_sink([&](log::Level level, std::string_view, std::string_view text) {
    std::lock_guard lock(m);
    if (level == log::Level::Warn) warnings.emplace_back(text);
  });
  {
    ScopedEnv missing("PELKO_CLAUDE_BIN", (t / "missing").string());
    refresh("pro");
  }
  // The sink refers to `warnings` and `m`, so it has to be removed before they go out of scope.
  log::set_sink({});
  // A check that fails replaces the earlier logged-in identity with the default one, and the
  // change is announced like any other.
  EXPECT_EQ(identity_of("pro"), Identity{});
  EXPECT_EQ(announced(), ids.size() + 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("claude auth status: ")) << warnings[0];
}

}  // namespace
}  // namespace pelko
