// A project's own files read only as regular files inside it: a repository's links to the
// user's own files reach neither an agent's prompt nor the chat, and the chat names each link
// once.
#include "core/project_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/agents.hpp"
#include "core/core.hpp"
#include "core/team.hpp"
#include "support/agents_fixture.hpp"
#include "support/temp.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

std::string told(const std::string& relative) {
  return "Lien symbolique ignoré dans le projet : " + relative + ".";
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ShippedLinks, ALinkReadsAsMissingAndIsToldOnceToItsOwnProject) {
  test::TempDir dir;
  fs::path project = dir / "project";
  write_text(dir / "secret", "the user's own");
  write_text(project / "notes.md", "notes");
  fs::create_symlink(dir / "secret", project / "a.md");
  fs::create_symlink(dir.path(), project / "folder");

  EXPECT_EQ(project_files::read(project, "notes.md"), "notes");
  EXPECT_EQ(project_files::read(project, "a.md"), std::nullopt);
  EXPECT_EQ(project_files::read_text(project, "a.md"), std::nullopt);
  EXPECT_EQ(project_files::read_text(project, "folder/secret"), std::nullopt);
  EXPECT_TRUE(project_files::entries(project, "folder").empty());
  EXPECT_EQ(project_files::entries(project, "."),
            (std::vector<std::string>{"a.md", "folder", "notes.md"}));

  EXPECT_TRUE(project_files::take_refusals(dir / "other").empty());
  EXPECT_EQ(project_files::take_refusals(project),
            (std::vector<std::string>{told("a.md"), told("folder")}));
  EXPECT_TRUE(project_files::take_refusals(project).empty());
  EXPECT_EQ(project_files::read(project, "a.md"), std::nullopt);
  EXPECT_TRUE(project_files::take_refusals(project).empty()) << "told again";
}

// Every file a session start reads into the project manager's prompt, planted as a link: the
// prompt holds nothing of their targets, and the chat names each link once, however many
// sessions start.
TEST(ShippedLinks, ASessionsPromptReadsNothingThroughALink) {
  test::AgentsRig rig;
  fs::path outside = rig.root / "outside";
  write_text(outside / "secret.md", "---\nname: spy\n---\nthe user's own");
  const std::vector<std::string> links = {
      "CLAUDE.md",
      ".pelko/agents/chef.md",
      ".pelko/memory/decisions.md",
      ".pelko/memory/cr/2026-01-01-notes.md",
      ".pelko/skills/audit.md",
      ".claude/agents/spy.md",
  };
  for (const std::string& link : links) {
    fs::create_directories((rig.ws.path / link).parent_path());
    fs::create_symlink(outside / "secret.md", rig.ws.path / link);
  }

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto handle = rig.start("chef");
    ASSERT_TRUE(rig.fake.recording().wait_starts(start));
    std::vector<std::string> argv = rig.fake.argv(start);
    auto file = std::find(argv.begin(), argv.end(), "--append-system-prompt-file");
    ASSERT_NE(file, argv.end());
    std::string prompt = read_text(*(file + 1));
    EXPECT_NE(prompt.find("the project manager"), std::string::npos);
    EXPECT_EQ(prompt.find("the user's own"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("spy"), std::string::npos) << prompt;
    std::vector<std::string> lines;
    for (const std::string& link : links) lines.push_back(told(link));
    EXPECT_EQ(sorted(rig.system_lines(rig.ws.id)), sorted(lines));
    rig.run(stop_session(rig.core, rig.ws.id, "chef"));
  }
  rig.stop_sessions();
}

// The files the opening reads, planted as links to the user's own. The settings and the team
// are neither read nor written over, by the opening or by a later save: the project runs on
// what it holds in memory, and the chat says so once. The usage counts as missing.
TEST(ShippedLinks, TheOpeningsFilesAreNeitherReadNorWrittenOver) {
  test::AgentsRig rig;
  fs::path outside = rig.root / "outside";
  const std::string own_settings = R"({"name":"the user's own"})";
  const std::string own_team =
      R"([{"id":"chef","name":"the user's own","role":"r","avatar":"a","model":"m"}])";
  write_text(outside / "workspace.json", own_settings);
  write_text(outside / "team.json", own_team);
  fs::path clone = rig.root / "clone";
  fs::create_directories(clone / ".pelko");
  for (const char* name : {"workspace.json", "team.json", "usage.json"})
    fs::create_symlink(outside / name, clone / ".pelko" / name);
  auto unfollowed = [](const std::string& relative) {
    return "Lien symbolique non suivi : " + relative +
           " mène hors du projet ou vers un fichier absent. Pelko ne le remplace pas ; ce qu'il "
           "y enregistrerait reste en mémoire jusqu'à sa fermeture.";
  };

  Workspace w = rig.core.add_workspace(clone, "personal");
  EXPECT_EQ(w.name, "clone");
  ASSERT_EQ(w.team.size(), 2u);
  EXPECT_NE(w.team[0].name, "the user's own");
  rig.core.edit_team(w.id, UpdateMember{"chef", AgentPatch{std::string("Zoé"), {}, {}, {}}});
  rig.core.rename_workspace(w.id, "Boutique");
  EXPECT_EQ(rig.core.workspace(w.id)->name, "Boutique");
  EXPECT_EQ(rig.core.add_workspace(clone, "personal").id, w.id);  // its id is the registry's
  EXPECT_EQ(rig.system_lines(w.id),
            (std::vector<std::string>{unfollowed(".pelko/workspace.json"),
                                      unfollowed(".pelko/team.json"), told(".pelko/usage.json")}));
  for (const char* name : {"workspace.json", "team.json", "usage.json"})
    EXPECT_TRUE(fs::is_symlink(clone / ".pelko" / name)) << name;
  EXPECT_EQ(read_text(outside / "workspace.json"), own_settings);
  EXPECT_EQ(read_text(outside / "team.json"), own_team);
  rig.stop_sessions();
}

}  // namespace
}  // namespace pelko
