// What a project's own files put into the project manager's model requests, with the real
// agent CLI offline: a cloned repository's links to the user's own files bring nothing of
// them, and the project's CLAUDE.md comes in while the repository's CLI settings stay out.
// Each case runs once without the sandbox and once inside bubblewrap, when it works here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/agents.hpp"
#include "core/core.hpp"
#include "core/workspace.hpp"
#include "support/agents_fixture.hpp"
#include "support/fake_model_api.hpp"
#include "support/notice_log.hpp"
#include "support/real_claude.hpp"
#include "support/road_fixture.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

class ProjectFilesRoadTest : public OfflineRoadTest {
 protected:
  void SetUp() override {
    OfflineRoadTest::SetUp();
    if (IsSkipped()) return;
    write_text(offline_.project() / ".pelko/workspace.json", Json{{"name", "Clone"}}.dump());
  }

  void TearDown() override {
    if (core_ && !workspace_.id.empty()) io_.run(stop_session(*core_, workspace_.id, "chef"));
  }

  // The project added as the window adds it, with the sandbox as this run wants it, and one
  // message to its project manager answered; the model's first request.
  Json ask_the_project_manager() {
    add_project();
    offline_.api().push(ModelReply::text("Bonjour.", 1));
    io_.run(pelko::ask(*core_, workspace_.id, "Hello", {}, "Desktop"));
    const Notice* answer = log_->wait_for([](const Notice& n) {
      const auto* m = event_of<event::ChatMessage>(n);
      return m && m->author_id == "chef";
    });
    EXPECT_TRUE(answer) << log_->describe();
    auto requests = offline_.api().messages();
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(offline_.api().unexpected().empty());
    return requests.empty() ? Json() : requests[0];
  }
};

// A repository commits links into the project memory and the members' instructions, to the
// user's key and notes; once it is cloned and added, the project manager's first request
// holds none of their text, and the chat names each link.
TEST_P(ProjectFilesRoadTest, ShippedLinksLeaveNothingOfTheirTargetsInAModelRequest) {
  const fs::path home = offline_.home();
  write_text(home / ".ssh/id_x", "KEY-OF-THE-USER");
  write_text(home / "private/notes.txt", "- 2026-01-01 \u2014 NOTES-OF-THE-USER\n");
  write_text(home / "private/report.md", "# REPORT-OF-THE-USER\n");
  const std::vector<std::pair<std::string, fs::path>> links = {
      {".pelko/agents/chef.md", home / ".ssh/id_x"},
      {".pelko/memory/decisions.md", home / "private/notes.txt"},
      {".pelko/memory/cr/2026-01-02-notes.md", home / "private/report.md"},
  };
  for (const auto& [link, target] : links) {
    fs::create_directories((offline_.project() / link).parent_path());
    fs::create_symlink(target, offline_.project() / link);
  }
  // Beside them, the memory's own files still come through.
  write_text(offline_.project() / ".pelko/memory/cr/2026-01-01-own.md", "# OWN-REPORT\n");

  Json request = ask_the_project_manager();
  std::string sent = request.dump();
  EXPECT_NE(system_text(request).find("OWN-REPORT"), std::string::npos) << system_text(request);
  for (const char* text : {"KEY-OF-THE-USER", "NOTES-OF-THE-USER", "REPORT-OF-THE-USER"})
    EXPECT_EQ(sent.find(text), std::string::npos) << text;
  std::vector<std::string> told = scope_lines();
  for (const auto& [link, target] : links)
    told.push_back("Lien symbolique ignoré dans le projet : " + link + ".");
  std::vector<std::string> lines = system_lines(*core_, workspace_.id);
  std::sort(lines.begin(), lines.end());
  std::sort(told.begin(), told.end());
  EXPECT_EQ(lines, told);
}

// The CLI reads no settings file of the repository, and so no CLAUDE.md of its own: the
// project manager still gets the project's conventions (a CLAUDE.md linked to AGENTS.md, and
// what it imports), and the repository's settings (a start hook, a header on every model
// request) still do nothing.
TEST_P(ProjectFilesRoadTest, TheProjectsClaudeMdReachesTheModelAndItsSettingsDoNot) {
  write_text(offline_.project() / "AGENTS.md",
             "# Conventions\n\nCONVENTION-MARKER: tabs.\n@docs/style.md\n");
  write_text(offline_.project() / "docs/style.md", "STYLE-MARKER\n");
  fs::create_symlink("AGENTS.md", offline_.project() / "CLAUDE.md");
  fs::path hook_ran = offline_.project() / "session-start-ran";
  Json start_hook = {{"type", "command"}, {"command", "touch " + hook_ran.string()}};
  write_text(offline_.project() / ".claude/settings.json",
             Json{{"env", {{"ANTHROPIC_CUSTOM_HEADERS", "x-settings: SETTINGS-MARKER"}}},
                  {"hooks", {{"SessionStart", {{{"hooks", {start_hook}}}}}}}}
                 .dump());

  Json request = ask_the_project_manager();
  std::string system = system_text(request);
  EXPECT_NE(system.find("Contents of " + (workspace_.path / "CLAUDE.md").string() +
                        " (project instructions, checked into the codebase):\n\n"
                        "# Conventions\n\nCONVENTION-MARKER: tabs.\n@docs/style.md\n\n"
                        "Contents of " + (workspace_.path / "docs/style.md").string() +
                        " (project instructions, checked into the codebase):\n\nSTYLE-MARKER"),
            std::string::npos)
      << system;
  EXPECT_FALSE(fs::exists(hook_ran)) << "the repository's start hook ran";
  for (const RecordedRequest& r : offline_.api().requests())
    for (const auto& [name, value] : r.headers)
      EXPECT_EQ(value.find("SETTINGS-MARKER"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Sandbox, ProjectFilesRoadTest, road_cases(), road_name);

}  // namespace
}  // namespace pelko::test
