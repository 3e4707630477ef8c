/*
 * Covers how the command line becomes workspaces. classify splits the arguments into flags and
 * folder names, and add_folders then adds such names to a Core in order, writing one line to the
 * given stream for each one that fails. The folder tests use a real Core whose configuration sits
 * in a temporary folder.
 */
#include "desktop/startup.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/core.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

// A word that starts with two dashes is never a folder, even when it is unknown, while a single
// dash doesn't make an option: "--verbose", "-v", "-", "x", "--" leaves "-v", "-" and "x".
TEST(StartArgs, OptionsAndFolders) {
  struct Case {
    std::vector<std::string> argv;
    bool hidden;
    std::vector<std::string> folders;
  } cases[] = {
      {{"pelko"}, false, {}},
      {{"pelko", "--hidden", "a", "b"}, true, {"a", "b"}},
      {{"pelko", "a", "--hidden"}, true, {"a"}},
      {{"--hidden"}, true, {}},  // the program name counts for the flag, never as a folder
      {{"pelko", "--verbose", "-v", "-", "x", "--"}, false, {"-v", "-", "x"}},
      {{"pelko", "--Hidden", "--hidden=1"}, false, {}},  // exact match only
      {{"pelko", " a ", ""}, false, {" a ", ""}},        // given unchanged
      {{"pelko", "--pelko-guard", "p.json"}, false, {"p.json"}},  // not first: an option
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    StartArgs a = classify(c.argv);
    EXPECT_EQ(a.hidden, c.hidden);
    EXPECT_EQ(a.folders, c.folders);
    EXPECT_FALSE(a.automation);
  }
  EXPECT_TRUE(classify({"pelko", "--automation"}).automation);
}

namespace {

// `config` is derived from `dir`, so `dir` must be declared first. The folder lasts as long as
// this object, which is why the tests create it before the Core that works in it.
struct Started {
  TempDir dir;
  fs::path config = dir / "config";
  // Creates the folder as well as naming it, since adding a folder that doesn't exist fails.
  fs::path project(const std::string& name) const {
    fs::create_directories(dir / name);
    return dir / name;
  }
};

}  // namespace

TEST(AddFolders, EachFailurePrintsItsLineAndTheOthersAreAddedInOrder) {
  Started s;
  Core core = Core::create(s.config, kRpcPort);
  std::string a = s.project("a").string(), b = s.project("b").string();
  std::ostringstream err;
  // Bad names stand between good ones to show that a failure doesn't end the loop. The repeated
  // `a` neither prints a line nor adds a workspace.
  add_folders(core, {a, "-v", (s.dir / "missing").string(), b, a}, err);
  EXPECT_EQ(err.str(), fmt::format("workspace -v : dossier introuvable : -v: No such file or directory\n"
                                   "workspace {0} : dossier introuvable : {0}: No such file or directory\n",
                                   (s.dir / "missing").string()));
  std::vector<std::string> names;
  for (const auto& w : core.state()->workspaces) names.push_back(w.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));  // the same folder twice: one workspace
}

TEST(AddFolders, WithoutThePersonalAccountEveryFolderFails) {
  Started s;
  // Has to be on disk before Core::create, which takes its accounts from it. The only account is
  // "pro", so the "personal" one that add_folders uses is unknown.
  write_text(s.config / "registry.json",
             R"({"accounts":[{"id":"pro","name":"Pro"}],"workspaces":[],"preferences":{"language":"fr"}})");
  Core core = Core::create(s.config, kRpcPort);
  std::ostringstream err;
  add_folders(core, {s.project("a").string(), s.project("b").string()}, err);
  EXPECT_EQ(err.str(), fmt::format("workspace {} : compte inconnu : personal\n"
                                   "workspace {} : compte inconnu : personal\n",
                                   (s.dir / "a").string(), (s.dir / "b").string()));
  EXPECT_TRUE(core.state()->workspaces.empty());
}
