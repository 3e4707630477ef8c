#include "core/git_watch.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/git.hpp"
#include "core/workspace.hpp"
#include "support/git_repo.hpp"
#include "support/temp.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::git_sh;

// The chat lines a watch reports, as the session's report makes them.
class Lines {
 public:
  explicit Lines(fs::path project) : project_(std::move(project)) {}

  git_watch::Report report() {
    return [this](const git_watch::Moved& m) {
      std::lock_guard lock(m_);
      lines_.push_back(git_watch::chat_line(project_, m));
      seen_.notify_all();
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }
  // False when none comes first: a bound, not a measure.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(m_);
    return seen_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= count; });
  }

 private:
  fs::path project_;
  std::mutex m_;
  std::condition_variable seen_;
  std::vector<std::string> lines_;
};

// The names in `folder`, sorted; none when it is missing.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string moved_line(const std::string& from, const std::string& to) {
  return fmt::format(
      "{} est apparu pendant une session d'agent : Pelko l'a déplacé dans {} pour que git ne le "
      "lise pas.",
      from, to);
}

// A repository with a submodule "lib" and a linked worktree outside it.
class GitWatch : public ::testing::Test {
 protected:
  GitWatch() : project_(t_ / "project"), git_(project_ / ".git"), lib_(git_ / "modules/lib") {
    fs::create_directories(t_ / "lib");
    fs::create_directories(project_);
    git_sh(t_ / "lib", test::kInitRepo);
    git_sh(project_, std::string(test::kInitRepo) +
                         " && git -c protocol.file.allow=always submodule -q add " +
                         (t_ / "lib").string() + " lib && git commit -qm lib && git worktree add -q " +
                         (t_ / "side").string());
  }

  test::GitIdentity identity_;
  test::TempDir t_;
  fs::path project_, git_, lib_;
};

// What earlier versions left in the main and submodule git folders goes at the next opening,
// after which libgit2 reads the repository again; the user's worktree configuration and
// a linked worktree's files stay as they are.
TEST_F(GitWatch, AnOpeningRemovesWhatEarlierVersionsLeft) {
  fs::path side = git_ / "worktrees/side";
  struct File {
    fs::path path;
    std::string text;
    bool stays;
  } files[] = {
      {git_ / "commondir", ".\n", false},
      {git_ / "config.worktree", "", false},
      {lib_ / "commondir", ".", false},
      {lib_ / "config.worktree", "[core]\n\tsparseCheckout = true\n", true},
      {side / "commondir", "../..\n", true},
      {side / "config.worktree", "", true},
  };
  for (const auto& f : files) test::write_text(f.path, f.text);
  ASSERT_EQ(test::libgit2_reads(project_), "");  // what the fault looked like

  Workspace::open(project_, "personal", "fr");
  for (const auto& f : files) {
    EXPECT_EQ(fs::exists(f.path), f.stays) << f.path;
    if (f.stays) {
      EXPECT_EQ(test::read_text(f.path), f.text) << f.path;
    }
  }
  for (const fs::path& checkout : {project_, project_ / "lib"})
    EXPECT_EQ(test::libgit2_reads(checkout), "opened\ndiscovered\ncommitted\n") << checkout;
  EXPECT_EQ(test::checkout_kind(project_), "main\n");
}

// While a session holds the watch, Pelko's own git commands first move away what appeared in
// the git folders, each file reported once and kept in ".pelko/planted" beside the earlier
// ones; the user's files from before stay. Once the last hold ends, nothing is watched.
TEST_F(GitWatch, WhatAppearsDuringASessionIsMovedAsideBeforePelkosGitRuns) {
  git_sh(project_, "git config extensions.worktreeConfig true && git config --worktree a.b c");
  std::string users = test::read_text(git_ / "config.worktree");
  Lines lines(project_);
  auto lease = git_watch::watch(project_, lines.report());

  test::write_text(git_ / "commondir", "/elsewhere\n");
  // In a git folder made again since the watch began, which inotify no longer sees.
  fs::remove_all(lib_);
  test::write_text(lib_ / "config.worktree", "[core]\n\tfsmonitor = x\n");
  EXPECT_TRUE(git::is_repo(project_));
  EXPECT_FALSE(fs::exists(git_ / "commondir"));
  EXPECT_FALSE(fs::exists(lib_ / "config.worktree"));
  EXPECT_EQ(test::read_text(git_ / "config.worktree"), users);

  auto aside = names_in(project_ / ".pelko/planted/.git");
  ASSERT_EQ(aside.size(), 2u);  // "commondir-<time>" and the "modules" folder
  EXPECT_TRUE(aside[0].starts_with("commondir-")) << aside[0];
  EXPECT_EQ(test::read_text(project_ / ".pelko/planted/.git" / aside[0]), "/elsewhere\n");
  auto lib_aside = names_in(project_ / ".pelko/planted/.git/modules/lib");
  ASSERT_EQ(lib_aside.size(), 1u);
  EXPECT_TRUE(lib_aside[0].starts_with("config.worktree-")) << lib_aside[0];
  auto got = lines.lines();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     moved_line(".git/commondir", ".pelko/planted/.git/" + aside[0]),
                     moved_line(".git/modules/lib/config.worktree",
                                ".pelko/planted/.git/modules/lib/" + lib_aside[0])}));

  test::write_text(git_ / "commondir", "/again\n");
  git_watch::sweep(project_ / "src");  // a folder inside the project finds its watch
  EXPECT_FALSE(fs::exists(git_ / "commondir"));
  EXPECT_EQ(names_in(project_ / ".pelko/planted/.git").size(), 3u);
  EXPECT_EQ(lines.lines().size(), 3u);

  lease.release();
  test::write_text(git_ / "commondir", "/later\n");
  EXPECT_FALSE(git::is_repo(project_));  // git follows it to a folder that is not there
  EXPECT_TRUE(fs::exists(git_ / "commondir"));
  EXPECT_EQ(lines.lines().size(), 3u);
}

// A user's file that goes while sessions run is no longer the user's: one made later under its
// name is moved aside like any other.
TEST_F(GitWatch, AUsersFileThatGoesLeavesItsNameToNoOne) {
  test::write_text(lib_ / "config.worktree", "[core]\n\tsparseCheckout = true\n");
  Lines lines(project_);
  auto lease = git_watch::watch(project_, lines.report());
  fs::remove(lib_ / "config.worktree");
  git_watch::sweep(project_);
  test::write_text(lib_ / "config.worktree", "[core]\n\tfsmonitor = x\n");
  git_watch::sweep(project_);
  EXPECT_FALSE(fs::exists(lib_ / "config.worktree"));
  EXPECT_EQ(names_in(project_ / ".pelko/planted/.git/modules/lib").size(), 1u);
}

// The watch moves a file the moment it appears, asked by no one; a linked worktree's own
// "commondir" is git's and is left alone.
TEST_F(GitWatch, TheWatchMovesAFileAsItAppears) {
  Lines lines(project_);
  auto lease = git_watch::watch(project_, lines.report());
  fs::path side = git_ / "worktrees/side";
  std::string linked = test::read_text(side / "commondir");
  fs::rename(side / "commondir", t_ / "held");
  fs::rename(t_ / "held", side / "commondir");  // as git rewrites it
  test::write_text(side / "config.worktree", "[core]\n\thooksPath = /x\n");
  ASSERT_TRUE(lines.wait_for(1)) << "no report";
  EXPECT_FALSE(fs::exists(side / "config.worktree"));
  EXPECT_EQ(test::read_text(side / "commondir"), linked);
  lease.release();
  EXPECT_EQ(lines.lines().size(), 1u);
  EXPECT_TRUE(lines.lines()[0].starts_with(".git/worktrees/side/config.worktree est apparu"))
      << lines.lines()[0];
}

}  // namespace
}  // namespace pelko
