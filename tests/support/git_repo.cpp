/*
 * Runs shell scripts, Python and rustup as child processes, each under a one-minute limit, and
 * returns what they print. A failing script marks the test failed in git_sh, and so in
 * checkout_kind; libgit2_reads and user_cargo instead treat failure as an answer, giving fewer
 * lines or a fallback.
 */
#include "support/git_repo.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "core/base/process.hpp"

namespace pelko::test {

namespace fs = std::filesystem;

namespace {

// Each line is printed once its step has succeeded, so an exception leaves the lines reached so
// far. HEAD must already have a commit, which becomes the parent.
constexpr const char* kLibgit2Script = R"(
import os, sys, pygit2
repo = pygit2.Repository(sys.argv[1])
print("opened")
if pygit2.discover_repository(sys.argv[1]):
    print("discovered")
with open(os.path.join(repo.workdir, "from-libgit2"), "w") as f:
    f.write("x")
repo.index.add("from-libgit2")
repo.index.write()
who = pygit2.Signature("T", "t@example.com")
repo.create_commit("HEAD", who, who, "libgit2", repo.index.write_tree(), [repo.head.target])
print("committed")
)";

process::RunResult run_for_a_minute(process::Command cmd) {
  return process::run(cmd, std::chrono::seconds(60));
}

}  // namespace

std::string git_sh(const fs::path& folder, const std::string& script) {
  auto r = run_for_a_minute({.program = "sh", .args = {"-c", script}, .working_dir = folder});
  EXPECT_TRUE(r.status.success()) << script << "\n" << r.stderr_bytes;
  return r.stdout_bytes;
}

std::string libgit2_reads(const fs::path& folder) {
  auto r = run_for_a_minute({.program = "/usr/bin/python3", .args = {"-I", "-c", kLibgit2Script, folder.string()}});
  return r.stdout_bytes;
}

std::string checkout_kind(const fs::path& folder) {
  // In a linked worktree the first path ends in .git/worktrees/NAME and the second in .git, so
  // they differ. The newline from echo stays in the result.
  return git_sh(folder,
                "[ \"$(git rev-parse --git-dir)\" = \"$(git rev-parse --git-common-dir)\" ] && echo main "
                "|| echo linked");
}

std::optional<fs::path> user_cargo() {
  if (const passwd* pw = ::getpwuid(::getuid())) {
    process::Command which{.program = (fs::path(pw->pw_dir) / ".cargo/bin/rustup").string(),
                           .args = {"which", "cargo"}};
    // By default rustup finds its toolchains through HOME, which a test may have changed.
    which.set_env("HOME", pw->pw_dir);
    try {
      auto r = run_for_a_minute(which);
      std::string out = r.stdout_bytes.substr(0, r.stdout_bytes.find('\n'));
      if (r.status.success() && fs::exists(out)) return fs::path(out);
    } catch (const std::exception&) {
      // No rustup: the system's cargo, if any.
    }
  }
  if (fs::exists("/usr/bin/cargo")) return fs::path("/usr/bin/cargo");
  return std::nullopt;
}

}  // namespace pelko::test
