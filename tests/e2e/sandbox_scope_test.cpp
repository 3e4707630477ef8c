// What a program confined by Pelko's real command line (bubblewrap, then the launcher's scope)
// can reach of the desktop it shares a network namespace with: abstract Unix sockets made
// outside, and processes outside. This binary runs in a network namespace of its own, so the
// "desktop" socket is the test's.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "core/base/process.hpp"
#include "core/guard_scope.hpp"
#include "core/sandbox.hpp"
#include "core/workspace.hpp"
#include "support/netns.hpp"
#include "support/real_claude.hpp"
#include "support/temp.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// An abstract stream socket listening outside the sandbox, like the X server's.
class OutsideSocket {
 public:
  explicit OutsideSocket(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0 && ::listen(fd_, 8) == 0;
  }
  ~OutsideSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

class SandboxScope : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = network_isolation_missing()) GTEST_SKIP() << *why;
    if (auto why = bubblewrap_missing()) GTEST_SKIP() << *why;
    fs::create_directories(home_);
    fs::create_directories(project_);
    workspace_.path = project_;
    workspace_.config.policy.sandbox = true;
    workspace_.policy = workspace_.config.policy;
  }

  // The probe's lines for `actions`, run as Pelko runs a member's program.
  std::string confined(const Strings& actions, scope::Kind kind) {
    Strings argv{SCOPE_PROBE};
    argv.insert(argv.end(), actions.begin(), actions.end());
    auto box = sandbox::args(workspace_, project_, std::nullopt, {sandbox::Mode::Normal, "dev"}, places_);
    scope::Command started = scope::command(box, argv);
    EXPECT_NE(std::find(started.args.begin(), started.args.end(), scope::name(kind)), started.args.end());
    process::Command cmd;
    cmd.program = started.program;
    cmd.args = started.args;
    auto run = process::run(cmd, std::chrono::seconds(60));
    EXPECT_TRUE(run.status.success()) << run.stderr_bytes;
    return run.stdout_bytes;
  }

  TempDir t_;
  fs::path home_ = t_ / "home", project_ = t_ / "project";
  ScopedEnv env_home_{"HOME", home_.string()};
  ScopedEnv env_claude_{"PELKO_CLAUDE_BIN", SCOPE_PROBE};
  ScopedEnv env_guard_{"PELKO_GUARD_BIN", PELKO_EXE};
  Workspace workspace_;
  PelkoPlaces places_{t_ / "state", {}};
};

// Outside any sandbox, the calls of these checks reach it all.
TEST_F(SandboxScope, UnconfinedTheDesktopIsReachable) {
  OutsideSocket desktop("pelko-desktop");
  ASSERT_TRUE(desktop.listening());
  process::Command direct;
  direct.program = SCOPE_PROBE;
  direct.args = {"connect=pelko-desktop", "unix", "socketpair", "inet"};
  EXPECT_EQ(process::run(direct, std::chrono::seconds(60)).stdout_bytes,
            "connect=pelko-desktop: ok\nunix: ok\nsocketpair: ok\ninet: ok\n");
}

// No abstract socket of the desktop, no signal to a process outside (the sandbox's own init,
// made by bubblewrap before the scope, is the one it can name); its own sockets still work.
TEST_F(SandboxScope, UnderLandlockTheDesktopsSocketsAndProcessesAreOutOfReach) {
  if (scope::current() != scope::Kind::Landlock) GTEST_SKIP() << "this kernel does not scope with Landlock";
  OutsideSocket desktop("pelko-desktop");
  ASSERT_TRUE(desktop.listening());
  EXPECT_EQ(confined({"connect=pelko-desktop", "listen=pelko-inside", "kill=1", "unix", "socketpair", "inet"},
                     scope::Kind::Landlock),
            "connect=pelko-desktop: EPERM\nlisten=pelko-inside: ok\nkill=1: EPERM\nunix: ok\n"
            "socketpair: ok\ninet: ok\n");
}

// No new Unix socket through any system call ABI, nor io_uring's way around the filter;
// socket pairs and the network still work.
TEST_F(SandboxScope, UnderTheFallbackNoUnixSocketCanBeMade) {
  ScopedEnv fallback("PELKO_SCOPE_FALLBACK", "1");
  OutsideSocket desktop("pelko-desktop");
  ASSERT_TRUE(desktop.listening());
  Strings actions{"connect=pelko-desktop", "listen=pelko-inside", "unix", "io_uring", "socketpair", "inet"};
  std::string lines =
      "connect=pelko-desktop: EACCES\nlisten=pelko-inside: EACCES\nunix: EACCES\nio_uring: ENOSYS\n"
      "socketpair: ok\ninet: ok\n";
#if defined(__x86_64__)
  actions.insert(actions.end(), {"x32", "i386"});
  lines += "x32: EACCES\ni386: EACCES EACCES\n";
#endif
  EXPECT_EQ(confined(actions, scope::Kind::Filter), lines);
}

}  // namespace
}  // namespace pelko::test
