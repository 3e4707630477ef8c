// What still works inside Pelko's sandbox now that the CLI profile and the tool folders are
// fenced: the real CLI, offline, is logged in and starts the user's own tool servers, and the
// builds of the tools installed here still succeed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/process.hpp"
#include "core/guard_scope.hpp"
#include "core/sandbox.hpp"
#include "core/workspace.hpp"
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
        sandbox::args(workspace_, workspace_.path, std::nullopt, {sandbox::Mode::Normal, "dev"}), std::move(args));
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

}  // namespace
}  // namespace pelko::test
