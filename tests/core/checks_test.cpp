/*
 * Runs check commands through a real shell in a temporary folder and compares the report they
 * give. All but the tail test go through run_checks, which drives the coroutine on its own event
 * loop until it is over. Files left in the folder, or missing from it, show which commands ran and
 * where. The sandbox is passed as a function with three outcomes: no value to run plainly,
 * arguments to run through bwrap, or an exception that ends the checks.
 */
#include "core/checks.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/guard_scope.hpp"
#include "support/stand_ins.hpp"
#include "support/temp.hpp"

using namespace pelko;
using namespace std::chrono_literals;
using pelko::test::read_text;
using pelko::test::ScopedEnv;
using pelko::test::TempDir;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using checks::Report;
using Strings = std::vector<std::string>;

// An empty optional means "run without a sandbox". It differs from a sandbox that fails, which
// throws.
checks::SandboxArgs no_sandbox() {
  return [] { return std::optional<Strings>(); };
}

std::optional<Report> run_checks(const Strings& entries, const fs::path& folder,
                                 checks::SandboxArgs sandbox = no_sandbox(),
                                 std::chrono::milliseconds limit = checks::kTimeLimit) {
  asio::io_context io;
  auto result = asio::co_spawn(io, checks::run_all(entries, folder, std::move(sandbox), limit),
                               asio::use_future);
  // Returns once the coroutine has finished. It must come before get(), which would block for good
  // because nothing else runs this loop. An exception from the coroutine comes out of get().
  io.run();
  return result.get();
}

std::string numbered_lines(int from, int to, const std::string& between = "") {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n" + between;
  return out;
}

}  // namespace

TEST(Checks, NoCommandRunsNothingAndBuildsNoSandbox) {
  TempDir dir;
  bool asked = false;
  auto sandbox = [&asked] {
    asked = true;
    return std::optional<Strings>();
  };
  // No value, rather than a passed report, tells the caller that there was nothing to check. Blank
  // entries count as none, and the sandbox function is not even called.
  EXPECT_EQ(run_checks({}, dir.path(), sandbox), std::nullopt);
  EXPECT_EQ(run_checks({"", "  \t"}, dir.path(), sandbox), std::nullopt);
  EXPECT_FALSE(asked);
}

TEST(Checks, PassingCommandsAreTrimmedAndRunInTheProject) {
  TempDir dir;
  auto report = run_checks({"  ", "  pwd > where  ", "test \"$ADB_SERVER_SOCKET\" = tcp:5038"},
                           dir.path());
  EXPECT_EQ(report, (Report{"✔ pwd > where\n✔ test \"$ADB_SERVER_SOCKET\" = tcp:5038", true}));
  // The relative `where` lands in the project folder, which proves the working directory. The path
  // is made canonical in case the temporary folder lies behind a link.
  EXPECT_EQ(read_text(dir / "where"), fs::canonical(dir.path()).string() + "\n");
}

TEST(Checks, FirstFailureShowsItsOutputTailAndStops) {
  TempDir dir;
  // Covers the clean-up of the output: the blank line and the carriage return go, the spaces
  // around "b" stay, and stderr comes after stdout.
  const std::string failing = "printf 'a\\n\\n  b \\r\\n'; echo err >&2; exit 3";
  auto report = run_checks({"true", failing, "touch third"}, dir.path());
  EXPECT_EQ(report, (Report{"✔ true\n✘ " + failing + "\na\n  b \nerr", false}));
  EXPECT_FALSE(fs::exists(dir / "third"));

  // A failure without output still ends its heading with a newline.
  EXPECT_EQ(run_checks({"exit 1"}, dir.path()), (Report{"✘ exit 1\n", false}));
  // Killed by a signal is no success either.
  EXPECT_EQ(run_checks({"kill -9 $$"}, dir.path()), (Report{"✘ kill -9 $$\n", false}));
}

TEST(Checks, OutputThatIsNotUtf8CountsAsEmpty) {
  TempDir dir;
  // The byte written as \377 cannot occur in UTF-8, so the whole of stdout is dropped, the
  // readable "bad" included. Stderr is judged apart and follows the heading directly.
  auto report = run_checks({"printf 'bad \\377\\n'; echo 'on stderr' >&2; exit 1"}, dir.path());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->text.ends_with("exit 1\non stderr")) << report->text;
}

TEST(Checks, HungCommandIsKilledAtTheLimit) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  // `exec` turns the shell into the sleep under the same process id, so the id in the file is that
  // of the hung command itself.
  const std::string hung = "echo $$ > pid; exec sleep 60";
  auto report = run_checks({hung, "touch after"}, dir.path(), no_sandbox(), 600ms);
  // The limit is reported in minutes: 600ms is 0.01 of one. Unlike a failing exit, this puts the
  // reason on the heading line.
  EXPECT_EQ(report, (Report{"✘ " + hung + ": no answer after 0.01 minutes", false}));
  EXPECT_FALSE(fs::exists(dir / "after"));

  // The process is gone once reaped in the background.
  std::string pid = read_text(pid_file);
  fs::path proc = "/proc/" + pid.substr(0, pid.find('\n'));
  // A killed process keeps its /proc entry until it is reaped, so the test polls for up to 200 ×
  // 25ms, or 5 seconds.
  for (int i = 0; i < 200 && fs::exists(proc); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(fs::exists(proc));
}

TEST(Checks, RunsInsideTheSandboxWhenThereIsOne) {
  TempDir dir;
  test::FakeBwrap bwrap;
  auto env = bwrap.set_env();
  ScopedEnv guard("PELKO_GUARD_BIN", PELKO_EXE);
  ScopedEnv cdpath("CDPATH", dir.path().string());  // would take a check's `cd dir` elsewhere
  const Strings args{"--die-with-parent", "--chdir", dir.path().string()};
  auto report = run_checks({"echo inside > seen"}, dir.path(), [&] { return std::optional(args); });
  EXPECT_EQ(report, (Report{"✔ echo inside > seen", true}));
  ASSERT_EQ(bwrap.calls(), 1);
  // The shell becomes itself through the guard executable, which scopes it first.
  Strings expected = args;
  // The first `--` ends the sandbox's own arguments and the second ends the guard's, so the
  // check's text reaches `sh -c` as one untouched argument.
  expected.insert(expected.end(), {"--", PELKO_EXE, "--pelko-scope", std::string(scope::name(scope::current())),
                                   "--", "sh", "-c", "echo inside > seen"});
  EXPECT_EQ(bwrap.argv(1), expected);
  EXPECT_EQ(bwrap.recording().env(1).at("ADB_SERVER_SOCKET"), "tcp:5038");
  // CDPATH is set in this process, so its absence shows that it is removed on the way to the
  // command.
  EXPECT_EQ(bwrap.recording().env(1).count("CDPATH"), 0u);
  EXPECT_EQ(read_text(dir / "seen"), "inside\n");
}

TEST(Checks, NothingRunsUnconfinedWhenTheSandboxCannotBeHad) {
  TempDir dir;
  auto refused = []() -> std::optional<Strings> {
    // Only the outer message gets into the report; the nested cause "bwrap missing" does not.
    throw Error("bac à sable indisponible (x)", Error("bwrap missing"));
  };
  EXPECT_EQ(run_checks({"touch ran"}, dir.path(), refused),
            (Report{"checks could not run: bac à sable indisponible (x)", false}));
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(Checks, CommandThatCannotStartEndsTheChecks) {
  TempDir dir, empty;
  // With PATH on an empty folder, bwrap cannot be found and the start itself fails.
  ScopedEnv path("PATH", empty.path().string());
  const Strings args{"--chdir", dir.path().string()};
  auto report = run_checks({"true", "true"}, dir.path(), [&] { return std::optional(args); });
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->passed);
  EXPECT_TRUE(report->text.starts_with("✘ true: bwrap")) << report->text;
  // One line for two commands: the first failed start ends the run, and the second is not tried.
  EXPECT_EQ(report->text.find('\n'), std::string::npos) << report->text;
}

TEST(ChecksTail, KeepsTheLastNonBlankLines) {
  struct Case {
    std::string output;
    std::string tail;
  };
  const Case cases[] = {
      {"", ""},
      {"\n \n\t\n", ""},
      {"one\r\ntwo\r\n", "one\ntwo"},
      {"  keep  \nlast without end", "  keep  \nlast without end"},
      {numbered_lines(1, 100, "\n   \n"), numbered_lines(41, 99) + "line 100"},
  };
  for (const Case& c : cases) EXPECT_EQ(checks::tail(c.output), c.tail) << c.output;
}
