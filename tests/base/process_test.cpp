/*
 * Runs real child processes through the process layer, both as a Child with streams handled step
 * by step and through the run() and run_async() wrappers. The coroutine tests use run_on_io(),
 * which gives the body the context its children are spawned on; the others call the blocking
 * run(). Together they cover streams, exit status, environment, program lookup, inherited
 * descriptors, time-outs and the killing of abandoned children. The tests need a Unix system with
 * common shell tools, and one reads /proc.
 */
#include "core/base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/base/async.hpp"
#include "core/base/error.hpp"
#include "support/temp.hpp"

using namespace pelko;
using namespace pelko::process;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// `body` is a parameter, so its captures outlive the coroutine made from it. run() returns when
// the context has no work left, which includes detached tasks started by the body.
template <class T>
T run_on_io(std::function<awaitable<T>(asio::io_context&)> body) {
  asio::io_context io;
  auto result = asio::co_spawn(io, body(io), asio::use_future);
  io.run();
  return result.get();
}

Command sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

// A failed command fails the test but still returns its output, so the caller's comparison shows
// that too.
std::string output_of(const Command& command) {
  auto r = process::run(command, 30s);
  EXPECT_TRUE(r.status.success()) << r.status.display() << " " << r.stderr_bytes;
  return r.stdout_bytes;
}

// Signal 0 delivers nothing and only checks for the process. A child that has exited but has not
// been reaped still counts as there, so this is also a test of the reaping.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(Child, EchoesStdinThroughCatLineByLine) {
  auto lines = run_on_io<std::vector<std::string>>([](asio::io_context& io) -> awaitable<std::vector<std::string>> {
    auto child = Child::spawn(io.get_executor(), Command{.program = "cat", .stdin_mode = Stdio::Pipe});
    co_await child.write_stdin("hello\nworld\n\nlast without end");
    // Gives cat its end of input. Without it cat would not exit and the reading loop would not
    // end.
    child.close_stdin();
    LineReader reader(child.take_stdout());
    std::vector<std::string> got;
    while (auto line = co_await reader.next_line()) got.push_back(*line);
    EXPECT_TRUE((co_await child.wait()).success());
    co_return got;
  });
  // The empty line is kept, and the last line arrives although no newline ends it.
  EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world", "", "last without end"}));
}

// Lines far past any buffer size and bytes that are not UTF-8 come through untouched, while
// the writer and the reader run at the same time.
TEST(Child, ReadsHugeAndNonUtf8LinesIntact) {
  const std::string huge(10 * 1024 * 1024, 'x');
  // The length 11 covers all the bytes up to the final "\r", which must not be stripped as part of
  // a line ending.
  const std::string binary = std::string("caf\xc3\xa9 \xff\xfe\x80 \r", 11);
  std::string input = huge + "\n" + binary + "\n" + "after";
  auto lines = run_on_io<std::vector<std::string>>([&](asio::io_context& io) -> awaitable<std::vector<std::string>> {
    auto child = Child::spawn(io.get_executor(), Command{.program = "cat", .stdin_mode = Stdio::Pipe});
    // The writer needs a task of its own: cat stops reading once its output pipe is full, so
    // writing all 10 MiB before reading any would block for ever. co_spawn keeps the lambda, and
    // with it `in`, until the task ends.
    asio::co_spawn(io, [&input, in = child.take_stdin()]() mutable -> awaitable<void> {
      co_await in.write_all(input);
      in.close();
    }, asio::detached);
    LineReader reader(child.take_stdout());
    std::vector<std::string> got;
    while (auto line = co_await reader.next_line()) got.push_back(std::move(*line));
    co_return got;
  });
  ASSERT_EQ(lines.size(), 3u);
  // Compares inside EXPECT_TRUE so that a failure prints the size and not ten megabytes of text.
  EXPECT_TRUE(lines[0] == huge) << "huge line of " << lines[0].size() << " bytes";
  EXPECT_EQ(lines[1], binary);
  EXPECT_EQ(lines[2], "after");
}

TEST(ExitStatus, CodesAndSignals) {
  struct Case {
    std::string script;
    // One of the two is set: a code when the child exited, a signal when it was killed.
    std::optional<int> code, signal;
    std::string display;
  };
  for (const auto& c : std::vector<Case>{
           {"exit 0", 0, std::nullopt, "exit status: 0"},
           {"exit 3", 3, std::nullopt, "exit status: 3"},
           {"kill -9 $$", std::nullopt, 9, "signal: 9"},
           {"kill -TERM $$", std::nullopt, 15, "signal: 15"},
       }) {
    auto status = process::run(sh(c.script)).status;
    EXPECT_EQ(status.code(), c.code) << c.script;
    EXPECT_EQ(status.signal(), c.signal) << c.script;
    EXPECT_EQ(status.display(), c.display);
    // A killed child has no code, so the comparison with 0 is false for it too.
    EXPECT_EQ(status.success(), c.code == 0);
  }
}

TEST(Command, EnvironmentChangesAndClearedEnvironment) {
  test::ScopedEnv home("PELKO_PROBE_KEEP", "kept");
  test::ScopedEnv drop("PELKO_PROBE_DROP", "dropped");
  // "${NAME-unset}" prints "unset" only when the variable is absent, so this tells removal from an
  // empty value.
  auto changed = sh("echo \"$PELKO_PROBE_KEEP|${PELKO_PROBE_DROP-unset}|$PELKO_PROBE_NEW\"");
  changed.unset_env("PELKO_PROBE_DROP").set_env("PELKO_PROBE_NEW", "a b=c");
  EXPECT_EQ(output_of(changed), "kept|unset|a b=c\n");

  // A cleared environment still finds the program on our PATH.
  Command bare{.program = "env", .inherit_env = false};
  bare.set_env("ONLY", "1");
  // env prints its whole environment, so the exact match shows that nothing else got through.
  EXPECT_EQ(output_of(bare), "ONLY=1\n");
}

TEST(Command, WorkingFolderAndPathLookup) {
  test::TempDir dir;
  auto sub = dir / "work";
  std::filesystem::create_directory(sub);
  EXPECT_EQ(output_of(Command{.program = "pwd", .working_dir = sub}), sub.string() + "\n");

  // A program on a PATH given to the child; a file there without execute permission is not one.
  test::write_text(dir / "tool", "#!/bin/sh\necho from tool\n");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  test::write_text(sub / "tool", "#!/bin/sh\necho wrong\n");
  Command tool{.program = "tool"};
  // The folder with the non-executable file comes first, so the lookup has to go on past it.
  tool.set_env("PATH", sub.string() + ":" + dir.path().string());
  EXPECT_EQ(output_of(tool), "from tool\n");
}

TEST(Command, SpawnErrorsNameTheProgramAndTheSystemError) {
  test::TempDir dir;
  test::write_text(dir / "plain", "not a program");
  struct Case {
    Command command;
    std::string message;
  };
  // Four failures to start: a name not on PATH, a missing path, a file without execute permission,
  // and a missing working folder. The last names the folder as well, since the program itself
  // exists.
  for (const auto& c : std::vector<Case>{
           {Command{.program = "pelko-no-such-program"}, "pelko-no-such-program: No such file or directory"},
           {Command{.program = (dir / "missing").string()}, (dir / "missing").string() + ": No such file or directory"},
           {Command{.program = (dir / "plain").string()}, (dir / "plain").string() + ": Permission denied"},
           {Command{.program = "true", .working_dir = dir / "nowhere"},
            "true: " + (dir / "nowhere").string() + ": No such file or directory"},
       }) {
    try {
      process::run(c.command);
      ADD_FAILURE() << "no error for " << c.command.program;
    } catch (const Error& e) {
      EXPECT_EQ(display(e), c.message);
    }
  }
}

// The child sees its three standard streams and nothing else this process has open, even a
// descriptor opened without close-on-exec.
TEST(Command, ChildInheritsOnlyTheStandardStreams) {
  // Opened without O_CLOEXEC, so an exec would hand it on unless the spawning code prevents that.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // "$$" is the shell's own process, so ls lists the shell's descriptors and not its own. The link
  // shows that stdin defaults to /dev/null.
  auto fds = output_of(sh("ls /proc/$$/fd; readlink /proc/$$/fd/0"));
  ::close(leaky);
  EXPECT_EQ(fds, "0\n1\n2\n/dev/null\n");
}

TEST(Run, FeedsInputAndCollectsBothStreams) {
  // One mebibyte is more than a pipe holds by default on Linux, so the input must be fed while the
  // output is being collected.
  std::string big(1 << 20, 'y');
  auto r = process::run(sh("cat; echo done >&2; exit 4"), 30s, big);
  EXPECT_EQ(r.status.code(), 4);
  EXPECT_TRUE(r.stdout_bytes == big);
  EXPECT_EQ(r.stderr_bytes, "done\n");
  // A child that never reads its input does not hang or fail the run.
  EXPECT_EQ(process::run(sh("exit 0"), 30s, big).status.code(), 0);
}

// The time-out kills the child and does not wait for its own children, which keep the pipes.
TEST(Run, TimeOutKillsAndReturnsAtOnce) {
  test::TempDir dir;
  auto pid_file = dir / "pid";
  try {
    // The background sleep inherits the output pipes and outlives the shell. Waiting for the pipes
    // to end would take 1000 s.
    process::run(sh("sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"), 300ms);
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    EXPECT_EQ(display(e), "sh: timed out after 0.3 s");
  }
  // The time-out left the grandchild running, so the test ends it through the pid the script wrote
  // down.
  pid_t grandchild = std::stoi(test::read_text(pid_file));
  ::kill(grandchild, SIGKILL);
}

TEST(Child, KillOnDropAndExplicitKill) {
  asio::io_context io;
  pid_t dropped;
  {
    auto child = Child::spawn(io.get_executor(), Command{.program = "sleep", .args = {"1000"}});
    dropped = child.pid();
    // An empty result means still running, so the death checked below comes from dropping the
    // child.
    EXPECT_FALSE(child.try_wait());
  }
  // Polls for up to ten seconds. This context is never run, so killing and reaping must not depend
  // on it.
  for (int i = 0; i < 1000 && !gone(dropped); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(dropped)) << "still there (or unreaped): " << dropped;

  auto status = run_on_io<ExitStatus>([](asio::io_context& io) -> awaitable<ExitStatus> {
    auto child = Child::spawn(io.get_executor(), Command{.program = "sleep", .args = {"1000"}});
    EXPECT_TRUE(child.kill());
    auto status = co_await child.wait();
    // After wait() there is no process left to signal, so kill() reports false where it reported
    // true before.
    EXPECT_FALSE(child.kill());
    co_return status;
  });
  EXPECT_EQ(status, ExitStatus::killed(SIGKILL));
}

TEST(RunAsync, CollectsOutputAndKillsWhenAbandoned) {
  auto done = run_on_io<std::optional<RunResult>>([](asio::io_context&) {
    return async::with_timeout(run_async(sh("read x; echo got $x; exit 2"), "it\n"), 30s);
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status.code(), 2);
  EXPECT_EQ(done->stdout_bytes, "got it\n");

  test::TempDir dir;
  auto pid_file = dir / "pid";
  auto abandoned = run_on_io<std::optional<RunResult>>([&](asio::io_context&) {
    // exec replaces the shell with sleep under the same pid, so the recorded pid is that of the
    // process that must die when the time-out abandons the run.
    return async::with_timeout(run_async(sh("echo $$ > '" + pid_file.string() + "'; exec sleep 1000")), 300ms);
  });
  EXPECT_FALSE(abandoned);
  pid_t pid = std::stoi(test::read_text(pid_file));
  // The process may take a moment to disappear after the time-out has returned, hence the polling.
  for (int i = 0; i < 1000 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(pid));
}
