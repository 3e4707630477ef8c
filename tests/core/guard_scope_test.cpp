// The scope of confined processes: how their command line asks the launcher for it, which
// scope a run picks, a launcher that never runs what it cannot scope, and the chat line that
// tells the user once what agents cannot reach.
#include "core/guard_scope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/agents.hpp"
#include "core/base/process.hpp"
#include "support/agents_fixture.hpp"
#include "support/stand_ins.hpp"
#include "support/temp.hpp"

namespace pelko::scope {

// Readable failures: the program and its arguments.
void PrintTo(const Command& c, std::ostream* os) {
  *os << c.program;
  for (const auto& a : c.args) *os << " [" << a << "]";
}

}  // namespace pelko::scope

namespace pelko {
namespace {

namespace fs = std::filesystem;
using scope::Kind;
using Strings = std::vector<std::string>;
using test::ScopedEnv;

// The scope this kernel gives when nothing forces the fallback.
Kind kernels_own() { return scope::landlock_abi() >= 6 ? Kind::Landlock : Kind::Filter; }

TEST(ScopeCommand, ASandboxedProgramStartsThroughTheLauncher) {
  ScopedEnv guard("PELKO_GUARD_BIN", "/opt/pelko/pelko");
  const Strings argv{"sh", "-c", "make test"};
  EXPECT_EQ(scope::command(std::nullopt, argv), (scope::Command{"sh", {"-c", "make test"}}));
  const Strings box{"--die-with-parent", "--chdir", "/p"};
  for (Kind kind : {Kind::Landlock, Kind::Filter}) {
    std::string name(scope::name(kind));
    EXPECT_EQ(scope::command(box, argv, kind),
              (scope::Command{"bwrap", {"--die-with-parent", "--chdir", "/p", "--", "/opt/pelko/pelko",
                                        "--pelko-scope", name, "--", "sh", "-c", "make test"}}));
    EXPECT_EQ(scope::parse(name), kind);
  }
}

// Only "1" forces the fallback; anything else leaves the choice to the kernel.
TEST(ScopeKind, TheFallbackIsForcedByOneValueAlone) {
  struct Case {
    std::optional<std::string> value;
    Kind kind;
  } cases[] = {{std::nullopt, kernels_own()}, {"1", Kind::Filter}, {"0", kernels_own()},
               {"", kernels_own()},           {"yes", kernels_own()}, {" 1", kernels_own()}};
  for (const auto& c : cases) {
    ScopedEnv fallback("PELKO_SCOPE_FALLBACK", c.value);
    EXPECT_EQ(scope::current(), c.kind) << c.value.value_or("(unset)");
  }
}

// `pelko --pelko-scope ARGS...` creating `marker`, as the launcher ends it.
process::RunResult launched(Strings args) {
  process::Command cmd;
  cmd.program = PELKO_EXE;
  cmd.args = {"--pelko-scope"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return process::run(cmd, std::chrono::seconds(30));
}

TEST(ScopeLauncher, NeverRunsWhatItCannotScope) {
  test::TempDir t;
  const std::string touch = "touch " + (t / "ran").string();
  struct Case {
    const char* label;
    Strings args;
    int code;
    std::string error;  // standard error, or its start
  } cases[] = {
      {"unknown scope", {"tight", "--", "sh", "-c", touch}, 2,
       "pelko: unknown sandbox scope \"tight\"; nothing was run\n"},
      {"no separator", {"filter", "sh", "-c", touch}, 2,
       "pelko: --pelko-scope wants a scope (landlock or filter), \"--\" and a program; nothing was run\n"},
      {"no program", {"landlock", "--"}, 2,
       "pelko: --pelko-scope wants a scope (landlock or filter), \"--\" and a program; nothing was run\n"},
  };
  for (const auto& c : cases) {
    auto run = launched(c.args);
    EXPECT_EQ(run.status.code(), c.code) << c.label;
    EXPECT_EQ(run.stderr_bytes, c.error) << c.label;
    EXPECT_FALSE(fs::exists(t / "ran")) << c.label;
  }

  // Landlock takes 16 domains, one inside the other: the launcher that would add a 17th cannot.
  if (kernels_own() != Kind::Landlock) GTEST_SKIP() << "this kernel does not scope with Landlock";
  Strings nested;
  for (int i = 0; i < 17; ++i) nested.insert(nested.end(), {PELKO_EXE, "--pelko-scope", "landlock", "--"});
  nested.insert(nested.end(), {"sh", "-c", touch});
  nested.erase(nested.begin(), nested.begin() + 2);  // `launched` gives the first
  auto run = launched(nested);
  EXPECT_EQ(run.status.code(), 126);
  EXPECT_TRUE(run.stderr_bytes.starts_with(
      "pelko: cannot apply the sandbox scope \"landlock\" (landlock_restrict_self: "))
      << run.stderr_bytes;
  EXPECT_TRUE(run.stderr_bytes.ends_with("); nothing was run\n")) << run.stderr_bytes;
  EXPECT_FALSE(fs::exists(t / "ran"));
}

// Sessions of three projects, the first without a sandbox, on the fake bubblewrap that runs
// the real launcher.
struct Desk : test::AgentsRig {
  test::FakeBwrap bwrap;
  test::EnvScope bwrap_env = bwrap.set_env();
  ScopedEnv guard{"PELKO_GUARD_BIN", PELKO_EXE};

  ~Desk() { stop_sessions(); }

  Workspace project(const std::string& name) {
    fs::create_directories(root / name);
    Workspace w = core.add_workspace(root / name, "personal");
    auto s = core.state();
    Workspace* open = s->workspace(w.id);
    open->policy.sandbox = open->config.policy.sandbox = true;
    return *open;
  }

  void start(const Workspace& w, const std::string& agent) {
    SessionSpec spec;
    spec.workdir = w.path;
    run(start_session(core, w, agent, spec));
  }

  int told(const Workspace& w, Kind kind) {
    auto lines = system_lines(w.id);
    return static_cast<int>(std::count(lines.begin(), lines.end(), std::string(scope::limits(kind))));
  }
};

TEST(ScopeNotice, TheFirstConfinedSessionOfARunTellsItsChatOnce) {
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "fallback forced" : "as the kernel allows");
    ScopedEnv fallback("PELKO_SCOPE_FALLBACK", forced ? std::optional<std::string>("1") : std::nullopt);
    Kind kind = forced ? Kind::Filter : kernels_own();
    Desk t;
    Workspace b = t.project("b"), c = t.project("c");
    t.start(t.ws, "chef");  // no sandbox: nothing confines it, nothing to tell
    t.start(b, "chef");
    t.start(b, "ui");
    t.start(c, "chef");
    EXPECT_EQ(t.told(t.ws, kind), 0);
    EXPECT_EQ(t.told(b, kind), 1);
    EXPECT_EQ(t.told(c, kind), 0);
    ASSERT_TRUE(t.fake.recording().wait_starts(4));  // each CLI, the confined ones through the launcher
    int sessions = 0;
    for (int n = 1; n <= t.bwrap.calls(); ++n) {
      Strings argv = t.bwrap.argv(n);
      if (argv == test::FakeBwrap::probe_argv()) continue;
      ++sessions;
      auto at = std::find(argv.begin(), argv.end(), "--pelko-scope");
      ASSERT_NE(at, argv.end());
      EXPECT_EQ(*(at + 1), scope::name(kind));
    }
    EXPECT_EQ(sessions, 3);
  }
}

}  // namespace
}  // namespace pelko
