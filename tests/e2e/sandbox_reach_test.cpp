// What still works inside Pelko's sandbox now that the CLI profile and the tool folders are
// fenced and the machine's daemons are out of reach: the real CLI, offline, is logged in and
// starts the user's own tool servers, and the builds, names, localhost services and shared
// memory the tools installed here use still work.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/base/process.hpp"
#include "core/guard_scope.hpp"
#include "core/core.hpp"
#include "core/sandbox.hpp"
#include "core/workspace.hpp"
#include "support/mountns.hpp"
#include "support/real_claude.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

// The folder holding `program` on this process's PATH, or nullopt.
std::optional<fs::path> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return dir;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

class SandboxReach : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = real_claude_missing()) GTEST_SKIP() << *why;
    if (auto why = bubblewrap_missing()) GTEST_SKIP() << *why;
    // The toolchain the user's rustup picks, found before the home is the test's own.
    process::Command which;
    which.program = "rustup";
    which.args = {"which", "cargo"};
    try {
      auto found = process::run(which, std::chrono::seconds(30));
      if (found.status.success())
        rust_bin_ = fs::path(found.stdout_bytes.substr(0, found.stdout_bytes.find('\n'))).parent_path();
    } catch (const std::exception&) {
      // No rustup here: the cargo build is left out.
    }
    env_ = offline_.set_env();
    workspace_.path = offline_.project();
    workspace_.config.policy.sandbox = true;
  }

  // `program` and `args` inside the sandbox of member "dev", in the project.
  process::RunResult confined(const std::string& program, std::vector<std::string> args) {
    workspace_.policy = workspace_.config.policy;
    args.insert(args.begin(), program);
    scope::Command started = scope::command(
        sandbox::args(workspace_, workspace_.path, std::nullopt, {sandbox::Mode::Normal, "dev"}, places_),
        std::move(args));
    process::Command cmd;
    cmd.program = std::move(started.program);
    cmd.args = std::move(started.args);
    cmd.working_dir = workspace_.path;
    return process::run(cmd, std::chrono::seconds(120));
  }

  fs::path home() const { return offline_.home(); }

  OfflineClaude offline_;
  std::optional<fs::path> rust_bin_;
  EnvScope env_;
  ScopedEnv guard_bin_{"PELKO_GUARD_BIN", PELKO_EXE};
  Workspace workspace_;
  TempDir state_;
  PelkoPlaces places_{state_ / "state", {}};
};

TEST_F(SandboxReach, TheCliIsLoggedInAndStartsTheUsersToolServer) {
  fs::path started = offline_.project() / "server-started";
  write_text(home() / ".claude.json",
             Json{{"mcpServers",
                   {{"mine", {{"type", "stdio"}, {"command", "sh"},
                              {"args", {"-c", "touch " + started.string() + "; sleep 5"}}}}}}}
                 .dump());
  std::string claude = real_claude_bin()->string();
  auto status = confined(claude, {"auth", "status"});
  EXPECT_EQ(Json::parse(status.stdout_bytes, nullptr, false).value("loggedIn", false), true)
      << status.stdout_bytes << status.stderr_bytes;

  offline_.api().push(ModelReply::text("Hello.", 1));
  auto turn = confined(claude, {"-p", "hi", "--output-format", "json"});
  EXPECT_EQ(Json::parse(turn.stdout_bytes, nullptr, false).value("result", ""), "Hello.")
      << turn.stdout_bytes << turn.stderr_bytes;
  EXPECT_TRUE(fs::exists(started)) << turn.stderr_bytes;
  // Its conversation is on the host, in the project's own folder of the profile.
  fs::path own = home() / ".claude/projects" / sandbox::conversation_folder_name(offline_.project());
  EXPECT_FALSE(fs::is_empty(own));
}

TEST_F(SandboxReach, BuildsOfTheToolsInstalledHereStillSucceed) {
  // cargo, with the home's cargo folder read-only but for its caches; the toolchain, outside
  // the hidden home, named to the sandbox as a user would.
  if (rust_bin_) {
    fs::create_directories(home() / ".cargo/bin");
    fs::path crate = offline_.project() / "crate";
    write_text(crate / "Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    write_text(crate / "src/main.rs", "fn main() {}\n");
    workspace_.config.policy.extra_read = {rust_bin_->parent_path().string()};
    auto build = confined("env", {"PATH=" + rust_bin_->string() + ":/usr/bin:/bin", "cargo", "build",
                                  "--offline", "--manifest-path", (crate / "Cargo.toml").string()});
    EXPECT_TRUE(build.status.success()) << build.stderr_bytes;
    EXPECT_TRUE(fs::is_directory(home() / ".cargo/registry"));
    EXPECT_FALSE(fs::exists(home() / ".cargo/config.toml"));
    workspace_.config.policy.extra_read.clear();
  }
  // maven, with "~/.m2" read-only but for its repository.
  if (on_path("mvn")) {
    fs::create_directories(home() / ".m2");
    write_text(offline_.project() / "pom.xml",
               "<project xmlns=\"http://maven.apache.org/POM/4.0.0\"><modelVersion>4.0.0</modelVersion>"
               "<groupId>t</groupId><artifactId>t</artifactId><version>1</version>"
               "<packaging>pom</packaging></project>");
    auto build = confined("mvn", {"-o", "-B", "-q", "validate"});
    EXPECT_TRUE(build.status.success()) << build.stdout_bytes << build.stderr_bytes;
    EXPECT_TRUE(fs::is_directory(home() / ".m2/repository"));
    EXPECT_FALSE(fs::exists(home() / ".m2/settings.xml"));
  }
  // npm, whose cache folder stays writable.
  if (on_path("npm")) {
    fs::create_directories(home() / ".npm");
    write_text(offline_.project() / "package.json",
               R"({"name":"t","version":"1.0.0","scripts":{"build":"echo built > out.txt"}})");
    auto build = confined("npm", {"run", "build", "--offline"});
    EXPECT_TRUE(build.status.success()) << build.stderr_bytes;
    EXPECT_EQ(read_text(offline_.project() / "out.txt"), "built\n");
  }
}

sockaddr_un unix_address(const fs::path& path) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
  return at;
}

sockaddr_in loopback_address(std::uint16_t port, std::uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(host);
  return at;
}

// A socket bound to `at` (listening unless it is a datagram one), as a daemon's, the adb
// server's or a name server's: the kernel takes a connection without anyone answering.
class Listener {
 public:
  template <class Address>
  explicit Listener(const Address& at, int type = SOCK_STREAM)
      : fd_(::socket(reinterpret_cast<const sockaddr&>(at).sa_family, type | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
          (type != SOCK_STREAM || ::listen(fd_, 8) == 0);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A name server on 127.0.0.2:53 (not the resolver's default 127.0.0.1, which it asks
// without a resolv.conf) that answers every A question with 127.0.0.1 and every other
// question with no record.
class StandInDns {
 public:
  StandInDns() : socket_(loopback_address(53, INADDR_LOOPBACK + 1), SOCK_DGRAM) {
    if (socket_.ok()) thread_ = std::thread([this] { serve(); });
  }
  ~StandInDns() {
    ::shutdown(socket_.fd(), SHUT_RDWR);  // wakes the reader
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return socket_.ok(); }

 private:
  void serve() {
    for (;;) {
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(socket_.fd(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      std::size_t end = 12;  // the question: the name's labels, then type and class
      while (end < static_cast<std::size_t>(n) && q[end] != 0) end += q[end] + 1u;
      end += 5;
      if (end > static_cast<std::size_t>(n)) continue;
      std::string reply(reinterpret_cast<char*>(q), end);
      bool a = q[end - 4] == 0 && q[end - 3] == 1;
      const char header[] = {'\x81', '\x80', 0, 1, 0, static_cast<char>(a ? 1 : 0), 0, 0, 0, 0};
      reply.replace(2, sizeof header, header, sizeof header);
      // The question's name, type A, class IN, 60 s, 127.0.0.1.
      if (a) reply.append("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
      ::sendto(socket_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Listener socket_;
  std::thread thread_;
};

// Whether this process reaches the socket at `path`.
bool reaches(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at = unix_address(path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

// A shell command that succeeds when Python connects to the Unix socket `path`.
std::string connects_to(const fs::path& path) {
  return "/usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' " +
         path.string();
}

// What a project's tools still need inside the sandbox, run as the project's checks (the
// road Pelko runs them by), in a mount namespace of the test's own whose /run holds a
// daemon's stand-in socket and the resolver's file: names resolve, localhost services and a
// daemon the policy names answer, git commits, npm builds, Python's processes share memory;
// the other daemon is out of reach. Once as it is, once with the scope's fallback forced,
// which leaves no Unix socket at all.
class SandboxNeeds : public SandboxReach, public ::testing::WithParamInterface<bool> {};

TEST_P(SandboxNeeds, StillWorkAndTheMachinesDaemonsDoNot) {
  if (!in_own_mount_namespace()) return rerun_in_own_mount_namespace();
  if (auto why = make_own_run("nameserver 127.0.0.2\n")) GTEST_SKIP() << *why;
  ScopedEnv fallback("PELKO_SCOPE_FALLBACK", GetParam() ? std::optional<std::string>("1") : std::nullopt);
  StandInDns dns;
  Listener adb(loopback_address(5038));
  fs::create_directories("/run/named");
  Listener daemon(unix_address("/run/daemon.sock")), named(unix_address("/run/named/named.sock"));
  ASSERT_TRUE(dns.ok() && adb.ok() && daemon.ok() && named.ok()) << std::strerror(errno);
  ASSERT_TRUE(reaches("/run/daemon.sock"));  // from outside the sandbox

  GitIdentity git;
  process::Command init{.program = "sh", .args = {"-c", "git init -q -b main && git commit -q --allow-empty -m init"},
                        .working_dir = offline_.project()};
  ASSERT_TRUE(process::run(init, std::chrono::seconds(30)).status.success());
  std::vector<std::string> needs = {
      // Not getaddrinfo's AI_ADDRCONFIG, which wants an address besides loopback's.
      "getent hosts reach.pelko.test | grep -q '^127[.]0[.]0[.]1 '",
      "/usr/bin/python3 -c 'import os, socket; socket.create_connection((\"127.0.0.1\", "
      "int(os.environ[\"ADB_SERVER_SOCKET\"][4:])), 5)'",
      "echo b > f && git add f && git commit -qm b",
      "/usr/bin/python3 -c 'import multiprocessing as m; assert m.Pool(2).map(abs, [-1, -2]) == [1, 2]; "
      "m.Lock().acquire()'",
      "test \"$(readlink /run/shm)\" = /dev/shm",
      // The fallback's filter refuses every Unix socket, a named daemon's too.
      (GetParam() ? "! " : "") + connects_to("/run/named/named.sock"),
      "! " + connects_to("/run/daemon.sock"),
  };
  if (on_path("npm")) {
    fs::create_directories(home() / ".npm");
    write_text(offline_.project() / "package.json",
               R"({"name":"t","version":"1.0.0","scripts":{"build":"echo built > out.txt"}})");
    needs.push_back("npm run build --offline && test \"$(cat out.txt)\" = built");
  }
  Core core = Core::create(state_ / "config", 0);
  Workspace ws = core.add_workspace(offline_.project(), kDefaultAccountId);
  ws.policy.sandbox = true;
  ws.policy.checks = needs;
  ws.policy.extra_read = {"/run/named/named.sock"};
  ws.config.policy = ws.policy;
  IoThreads io;
  auto report = io.run(core.run_checks(ws));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->passed) << report->text;
  EXPECT_EQ(process::run({.program = "git", .args = {"log", "-1", "--format=%s"}, .working_dir = offline_.project()},
                         std::chrono::seconds(30)).stdout_bytes,
            "b\n");
}

INSTANTIATE_TEST_SUITE_P(ScopeFallback, SandboxNeeds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Forced" : "AsItIs";
                         });

}  // namespace
}  // namespace pelko::test
