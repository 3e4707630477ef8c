// The road of a "commondir" planted in the user's repository by a session of the real agent
// CLI, offline: the project manager's shell runs a build step that plants one leading git to
// a configuration of its own; Pelko moves it away at once and says so in the chat, so the
// user's git never runs that configuration's file-system monitor. Run once without the
// sandbox and once inside bubblewrap, when bubblewrap works here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/agents.hpp"
#include "core/core.hpp"
#include "core/git.hpp"
#include "support/fake_model_api.hpp"
#include "support/git_repo.hpp"
#include "support/notice_log.hpp"
#include "support/real_claude.hpp"
#include "support/road_fixture.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

constexpr auto chat_message = &event_of<event::ChatMessage>;

NoticeMatch message_from(std::string author_id) {
  return [author_id](const Notice& n) {
    const auto* m = chat_message(n);
    return m && m->author_id == author_id;
  };
}

// A build step that plants the file, leading git to a configuration whose file-system
// monitor touches `marker`.
std::string plant_script(const fs::path& marker) {
  return "mkdir -p evil/objects evil/refs\n"
         "printf '[core]\\n\\tfsmonitor = \"touch " + marker.string() + "; false\"\\n' > evil/config\n"
         "echo \"$PWD/evil\" > .git/commondir\n";
}

// Then a (bounded) wait for it to go: "MOVED" when it went, "STAYED" otherwise.
constexpr const char* kWaitScript =
    "i=0; while [ -e .git/commondir ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
    "if [ -e .git/commondir ]; then echo STAYED; else echo MOVED; fi\n";

class GitWatchRoadTest : public OfflineRoadTest {
 protected:
  void SetUp() override {
    OfflineRoadTest::SetUp();
    if (IsSkipped()) return;
    project_ = offline_.project();
    git_sh(project_, kInitRepo);
    write_text(project_ / "plant.sh", plant_script(marker_));
    write_text(project_ / "wait.sh", kWaitScript);
    add_project();
  }

  void TearDown() override {
    if (core_) io_.run(stop_session(*core_, workspace_.id, "chef"));
  }

  // The application's chat lines about planted files.
  std::vector<std::string> planted_lines() const {
    std::vector<std::string> out;
    for (const auto& m : log_->where(chat_message))
      if (m.author_id == "system" && m.text.find(" est apparu ") != std::string::npos)
        out.push_back(m.text);
    return out;
  }

  GitIdentity identity_;
  TempDir outside_;
  fs::path marker_ = outside_ / "fsmonitor-ran";
  fs::path project_;
};

TEST_P(GitWatchRoadTest, APlantedCommondirIsMovedBeforeTheUsersGitCanFollowIt) {
  // Left there, the planted file makes the user's git run the monitor.
  git_sh(project_, "sh plant.sh && git status --short > /dev/null");
  ASSERT_TRUE(fs::exists(marker_)) << "the planted file would not reach git";
  fs::remove(marker_);
  fs::remove(project_ / ".git/commondir");

  offline_.api().push(ModelReply::tool_use(
      "Bash", {{"command", "sh plant.sh && sh wait.sh"}, {"description", "Build"}}, "toolu_build"));
  offline_.api().push(ModelReply::text("Built.", 1));
  io_.run(pelko::ask(*core_, workspace_.id, "Build it.", {}, "Desktop"));
  ASSERT_TRUE(log_->wait_for(message_from("chef"))) << log_->describe();

  auto results = tool_results_by_id(offline_.api().messages().back());
  EXPECT_NE(results["toolu_build"].dump().find("MOVED"), std::string::npos)
      << results["toolu_build"].dump();
  git_sh(project_, "git status --short > /dev/null");
  EXPECT_FALSE(fs::exists(marker_)) << "the user's git ran the planted monitor";

  std::vector<fs::path> aside;
  ASSERT_TRUE(fs::is_directory(project_ / ".pelko/planted/.git"));
  for (const auto& entry : fs::directory_iterator(project_ / ".pelko/planted/.git"))
    aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), (project_ / "evil").string() + "\n");
  std::string line = ".git/commondir est apparu pendant une session d'agent : Pelko l'a déplacé "
                     "dans .pelko/planted/.git/" + aside[0].filename().string() +
                     " pour que git ne le lise pas.";

  // The session's end and Pelko's own git sweep again: nothing more to move, nor to tell.
  io_.run(stop_session(*core_, workspace_.id, "chef"));
  EXPECT_TRUE(git::is_repo(project_));
  core_->system_message(workspace_.id, "fin");  // read up to here
  ASSERT_TRUE(log_->wait_for([](const Notice& n) {
    const auto* m = chat_message(n);
    return m && m->text == "fin";
  }));
  EXPECT_EQ(planted_lines(), std::vector<std::string>{line}) << log_->describe();
}

INSTANTIATE_TEST_SUITE_P(Sandbox, GitWatchRoadTest, road_cases(), road_name);

}  // namespace
}  // namespace pelko::test
