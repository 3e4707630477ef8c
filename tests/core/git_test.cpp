/*
 * Checks the git wrapper against real repositories in temporary folders. Fixtures and later
 * inspection go through sh, which runs plain git, while the code under test goes through the git::
 * functions. The queries is_repo and changes answer false or empty text when git fails, whereas
 * commit_files and exclude_runtime_files throw. A commit takes just the paths it is given and
 * leaves other staged work alone.
 */
#include "core/git.hpp"


#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "support/temp.hpp"

using namespace pelko;
using namespace std::chrono_literals;
using pelko::test::read_text;
using pelko::test::ScopedEnv;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

using Paths = std::vector<std::string>;

// Runs a shell script in `folder` with plain git (no protection), for fixtures and controls.
std::string sh(const fs::path& folder, const std::string& script, bool must_pass = true) {
  process::Command c{.program = "sh", .args = {"-c", script}, .working_dir = folder};
  auto r = process::run(c, 30s);
  // EXPECT, because ASSERT returns without a value and does not compile in a function returning a
  // string. Passing false is for commands that are expected to fail.
  if (must_pass) {
    EXPECT_TRUE(r.status.success()) << script << "\n" << r.stderr_bytes;
  }
  return r.stdout_bytes;
}

// A repository with one commit of "a.txt" and "b.txt", under a private git configuration.
class Repo : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so git already looks for this file; the commit in
  // init needs its name and mail.
  void SetUp() override {
    write_text(home / "gitconfig", "[user]\n\tname = Tester\n\temail = tester@example.com\n");
    init(dir);
  }

  static void init(const fs::path& folder) {
    fs::create_directories(folder);
    sh(folder, "git init -q && echo a > a.txt && echo b > b.txt && git add . && git commit -qm init");
  }

  // The single quotes keep "<", ">" and "|" from the shell, so format must hold no single quote
  // itself.
  std::string last(const std::string& format) {
    return sh(dir, "git log -1 --format='" + format + "'");
  }
  std::string files_of_last_commit() { return sh(dir, "git show --name-status --format= HEAD"); }

  // Comes first because the members below build their values from it. Destruction runs in reverse,
  // so the variables are restored before the folder goes.
  TempDir home;
  // With this and the next variable git reads neither the user's nor the machine's configuration,
  // which could change the results.
  ScopedEnv global{"GIT_CONFIG_GLOBAL", (home / "gitconfig").string()};
  ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};
  fs::path dir = home / "repo";
};

}  // namespace

TEST(CommitMessage, ConventionalSubjectsKeepTheirType) {
  struct Case {
    const char* title;
    const char* message;
  };
  // A known lower-case type stays, with its optional scope and "!"; otherwise "feat: " goes in
  // front. Only the first line counts, trimmed. An empty title leaves two blanks in a row, one
  // after "feat:" and one before "(T-7)".
  const Case cases[] = {
      {"fix(ui): bouton mal aligné", "fix(ui): bouton mal aligné (T-7)"},
      {"fix!: drop the old API", "fix!: drop the old API (T-7)"},
      {"refactor(core)!: split", "refactor(core)!: split (T-7)"},
      {"chore: bump", "chore: bump (T-7)"},
      {"Ajouter la page de connexion", "feat: Ajouter la page de connexion (T-7)"},
      {"Fix: capital type", "feat: Fix: capital type (T-7)"},
      {"revert: undo", "feat: revert: undo (T-7)"},
      {"note (fix): x", "feat: note (fix): x (T-7)"},
      {"  docs: first line  \r\nsecond line\nthird", "docs: first line (T-7)"},
      {"  plain words \nfix: not this line", "feat: plain words (T-7)"},
      {"", "feat:  (T-7)"},
  };
  for (const Case& c : cases) EXPECT_EQ(git::commit_message("T-7", c.title), c.message) << c.title;
}

TEST(RuntimeBlock, IsTheFourRuntimePathsAfterAnEmptyLine) {
  // The length pins the text, so an added path has to be matched here. The leading newline keeps
  // the block off a last line that has no line end.
  EXPECT_EQ(git::kRuntimeBlock.size(), 83u);
  EXPECT_TRUE(git::kRuntimeBlock.starts_with("\n# pelko\n"));
}

TEST_F(Repo, GitReturnsTrimmedOutputOrTheFailure) {
  EXPECT_EQ(git::git(dir, {"rev-parse", "--is-inside-work-tree"}), "true");
  try {
    git::git(dir, {"frobnicate", "--now"});
    FAIL() << "an unknown command must fail";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("git frobnicate --now : git: 'frobnicate' is not a git"))
        << e.message();
  }
}

TEST_F(Repo, MissingGitIsReportedAndTheQueriesGiveNothing) {
  // Done while PATH still leads to the shell. With a real change present, the empty answer from
  // changes is due to the missing git and not to a clean tree.
  sh(dir, "echo changed > a.txt");
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  try {
    git::git(dir, {"status"});
    FAIL() << "git cannot be found";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "git introuvable");
    EXPECT_GE(e.chain().size(), 2u);
  }
  EXPECT_FALSE(git::is_repo(dir));
  EXPECT_EQ(git::changes(dir, {"a.txt"}), "");
  EXPECT_THROW(git::commit_files(dir, {"a.txt"}, "m"), Error);
}

TEST_F(Repo, IsRepoOnlyInsideAWorkTree) {
  fs::create_directories(dir / "src/deep");
  EXPECT_TRUE(git::is_repo(dir));
  EXPECT_TRUE(git::is_repo(dir / "src/deep"));
  // The .git folder belongs to a repository but is not inside its work tree.
  EXPECT_FALSE(git::is_repo(dir / ".git"));
  EXPECT_FALSE(git::is_repo(home.path()));
  EXPECT_FALSE(git::is_repo(home / "absent"));
}

TEST_F(Repo, ChangesListsOnlyTheGivenPaths) {
  sh(dir, "echo changed > a.txt && echo changed > b.txt && echo new > c.txt");
  // git prints " M a.txt"; trimming the whole output takes the blank off the first line only.
  EXPECT_EQ(git::changes(dir, {"a.txt", "c.txt"}), "M a.txt\n?? c.txt");
  // No paths must mean no changes, whereas git status without a path lists the whole tree.
  EXPECT_EQ(git::changes(dir, {}), "");
  EXPECT_EQ(git::changes(home.path(), {"a.txt"}), "");  // not a repository
}

TEST_F(Repo, CommitsNothingWithoutPathsOrChanges) {
  std::string head = last("%H");
  EXPECT_FALSE(git::commit_files(dir, {}, "m"));
  EXPECT_FALSE(git::commit_files(dir, {"a.txt", "b.txt"}, "m"));
  EXPECT_EQ(last("%H"), head);
}

TEST_F(Repo, CommitsTheTicketFilesAsPelko) {
  // One changed, one deleted and one untracked file: the commit must cope with paths missing from
  // the disk or from the index.
  sh(dir, "echo changed > a.txt && rm b.txt && mkdir src && echo new > src/c.txt");
  EXPECT_TRUE(git::commit_files(dir, {"a.txt", "b.txt", "src/c.txt"}, "feat: login (T-3)"));
  EXPECT_EQ(last("%an <%ae>|%cn <%ce>|%s"),
            "Pelko <pelko@pelko.invalid>|Pelko <pelko@pelko.invalid>|feat: login (T-3)\n");
  EXPECT_EQ(files_of_last_commit(), "M\ta.txt\nD\tb.txt\nA\tsrc/c.txt\n");
  EXPECT_EQ(sh(dir, "git status --porcelain"), "");
}

TEST_F(Repo, CommitLeavesWhatElseIsStaged) {
  // Staged by someone else; a plain git commit would take both files along.
  sh(dir, "echo theirs > b.txt && echo other > other.txt && git add b.txt other.txt");
  std::string head = last("%H");
  // Only someone else's work is staged: nothing of the ticket changed.
  EXPECT_FALSE(git::commit_files(dir, {"a.txt"}, "m"));
  EXPECT_EQ(last("%H"), head);

  sh(dir, "echo mine > a.txt");
  EXPECT_TRUE(git::commit_files(dir, {"a.txt"}, "fix: mine (T-1)"));
  EXPECT_EQ(files_of_last_commit(), "M\ta.txt\n");
  EXPECT_EQ(sh(dir, "git status --porcelain"), "M  b.txt\nA  other.txt\n");
}

TEST_F(Repo, PathsAreFileNamesNotPatterns) {
  // Read as a pattern, 'a*' would match a.txt too and commit its change.
  sh(dir, "echo star > 'a*' && echo changed > a.txt");
  EXPECT_TRUE(git::commit_files(dir, {"a*"}, "m"));
  EXPECT_EQ(files_of_last_commit(), "A\ta*\n");
  EXPECT_EQ(sh(dir, "git status --porcelain"), " M a.txt\n");
}

// Agents can write anything in the project folder, ".git" included: nothing the repository
// defines may run when the application calls git. Each case plants one program that leaves
// "ran" behind; a plain git command afterwards shows that the plant was live.
TEST_F(Repo, RepositoryProgramsNeverRun) {
  struct Case {
    const char* name;
    const char* plant;    // shell, in the repository; $MARK is the marker script
    const char* control;  // plain git that runs the planted program
  };
  // post-commit is planted as well because --no-verify does not skip it. As for the equals sign,
  // "git -c key=value" ends the key at the first "=", so such a filter cannot be overridden that
  // way.
  const Case cases[] = {
      {"pre-commit hook", "cp \"$MARK\" .git/hooks/pre-commit && cp \"$MARK\" .git/hooks/post-commit",
       "git commit -qam control"},
      {"hooks folder in the configuration",
       "mkdir -p ../hooks && cp \"$MARK\" ../hooks/pre-commit && cp \"$MARK\" ../hooks/commit-msg"
       " && git config core.hooksPath ../hooks",
       "git commit -qam control"},
      {"file-system monitor", "git config core.fsmonitor \"$MARK\"", "git status"},
      {"clean filter", "git config filter.lf.clean \"$MARK\" && echo '* filter=lf' > .gitattributes",
       "git add a.txt"},
      {"filter named with an equals sign",
       "git config filter.a=b.process \"$MARK\" && echo '* filter=a=b' > .gitattributes",
       "git add a.txt"},
      {"signing program",
       "git config commit.gpgSign true && git config gpg.program \"$MARK\"",
       "git commit -qam control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir box;
    fs::path repo = box / "repo";
    init(repo);
    fs::path marker = box / "ran";
    // The marker lies outside the repository, so git status does not list it. Each run appends the
    // path the script was started under.
    write_text(box / "mark.sh", "#!/bin/sh\necho \"$0\" >> '" + marker.string() + "'\nexit 1\n");
    fs::permissions(box / "mark.sh", fs::perms::owner_all);
    sh(repo, "MARK='" + (box / "mark.sh").string() + "'; " + c.plant);

    sh(repo, "echo mine > a.txt");
    EXPECT_TRUE(git::is_repo(repo));
    EXPECT_EQ(git::changes(repo, {"a.txt"}), "M a.txt");
    try {
      EXPECT_TRUE(git::commit_files(repo, {"a.txt"}, "m"));
      git::exclude_runtime_files(repo);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_FALSE(fs::exists(marker)) << read_text(marker);

    // The new edit gives git something to do. Failure is allowed, because the planted script exits
    // with 1.
    sh(repo, "echo control > a.txt && " + std::string(c.control), false);
    EXPECT_TRUE(fs::exists(marker)) << "the plant did not take";
  }
}

TEST_F(Repo, ExcludeBlockIsAddedOnce) {
  // Without the info folder, the call has to create it as well as the file.
  fs::remove_all(dir / ".git/info");
  git::exclude_runtime_files(dir);
  EXPECT_EQ(read_text(dir / ".git/info/exclude"), std::string(git::kRuntimeBlock));
  git::exclude_runtime_files(dir);
  EXPECT_EQ(read_text(dir / ".git/info/exclude"), std::string(git::kRuntimeBlock));

  sh(dir, "mkdir -p .pelko/guard && touch .pelko/guard/chef.json .pelko/history.jsonl "
          ".pelko/sessions.json .pelko/usage.json .pelko/team.json");
  // Listing untracked files one by one matters: by default git would show just the folder
  // ".pelko/".
  EXPECT_EQ(sh(dir, "git status --porcelain --untracked-files=all"), "?? .pelko/team.json\n");
}

TEST_F(Repo, ExcludeKeepsTheUsersPatterns) {
  const std::string own = "*.log\n\xe9t\xe9.tmp\n";  // not UTF-8: kept byte for byte
  write_text(dir / ".git/info/exclude", own);
  git::exclude_runtime_files(dir);
  EXPECT_EQ(read_text(dir / ".git/info/exclude"), own + std::string(git::kRuntimeBlock));

  // The line "# pelko" alone counts as the block being present, so the missing paths are not
  // added.
  write_text(dir / ".git/info/exclude", "build/\n# pelko\n");
  git::exclude_runtime_files(dir);
  EXPECT_EQ(read_text(dir / ".git/info/exclude"), "build/\n# pelko\n");
}

TEST_F(Repo, ExcludeNeverReadsThroughALink) {
  write_text(home / "secret", "private key\n");
  fs::remove(dir / ".git/info/exclude");
  fs::create_symlink(home / "secret", dir / ".git/info/exclude");
  // The link is neither followed nor replaced: appending through it would change a file outside
  // the repository.
  EXPECT_THROW(git::exclude_runtime_files(dir), Error);
  EXPECT_EQ(read_text(home / "secret"), "private key\n");
  EXPECT_TRUE(fs::is_symlink(dir / ".git/info/exclude"));
}

TEST(Exclude, OutsideARepositoryFails) {
  TempDir dir;
  EXPECT_THROW(git::exclude_runtime_files(dir.path()), Error);
}
