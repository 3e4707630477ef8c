// "Nouvelle discussion" with the real agent CLI, offline, after the commands it answers itself:
// their result comes with no replayed user line ("/cost"), or after a forked review whose
// prompt is no replay of Pelko's line ("/review"). The project manager still writes its report,
// and the reset ends with it. Once without the sandbox and once inside bubblewrap, when
// bubblewrap works here.
#include <gtest/gtest.h>

#include "core/agents.hpp"
#include "core/core.hpp"
#include "core/workspace.hpp"
#include "support/fake_model_api.hpp"
#include "support/netns.hpp"
#include "support/notice_log.hpp"
#include "support/real_claude.hpp"

namespace pelko::test {
namespace {

class ResetRoadTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = real_claude_missing()) GTEST_SKIP() << *why;
    if (auto why = GetParam() ? bubblewrap_missing() : std::nullopt) GTEST_SKIP() << *why;
    env_ = offline_.set_env();
    write_text(offline_.project() / ".pelko" / "workspace.json", Json{{"name", "Demo"}}.dump());
    core_.emplace(Core::create(config_ / "config", 0));
    log_.emplace(io_, core_->subscribe());
    workspace_ = core_->add_workspace(offline_.project(), kDefaultAccountId);
    Policy policy;
    policy.sandbox = GetParam();
    io_.run(core_->set_policy(workspace_.id, policy));
    workspace_ = *core_->workspace(workspace_.id);
  }

  void TearDown() override {
    if (core_) io_.run(stop_session(*core_, workspace_.id, "chef"));
  }

  // Waits for the end of the project manager's next turn: its usage is counted then.
  bool turn_ended() {
    return log_->wait_for([](const Notice& n) {
      const auto* usage = live_of<live::UsageUpdated>(n);
      return usage && usage->agent_id == "chef";
    }) != nullptr;
  }

  OfflineClaude offline_;
  EnvScope env_;
  ScopedEnv guard_bin_{"PELKO_GUARD_BIN", PELKO_EXE};
  TempDir config_;
  IoThreads io_{4};
  std::optional<Core> core_;
  std::optional<NoticeLog> log_;
  Workspace workspace_;
};

TEST_P(ResetRoadTest, AResetAfterACommandTheCliAnswersItselfEndsWithTheReport) {
  struct Case {
    std::string command;
    std::size_t model_requests;  // the command's own, before the report's
  };
  for (const Case& c : {Case{"/cost", 0}, Case{"/review", 1}}) {
    SCOPED_TRACE(c.command);
    std::size_t before = offline_.api().messages().size();
    for (std::size_t i = 0; i < c.model_requests; ++i)
      offline_.api().push(ModelReply::text("No findings.", 1));
    offline_.api().push(ModelReply::text("OK", 1));
    io_.run(pelko::ask(*core_, workspace_.id, c.command, {}, "Desktop"));
    ASSERT_TRUE(turn_ended()) << log_->describe();

    io_.run(reset_chat(*core_, workspace_.id, std::nullopt));
    // The reset waits at most 120 s for the report. A count of taken messages that misses the
    // command's holds it for all of that time, so the reset would come only at the limit, far
    // past this deadline; a sound count lets it end as soon as the report turn has.
    const Notice* reset = log_->wait_for(
        [](const Notice& n) { return event_of<event::ChatReset>(n) != nullptr; },
        std::chrono::seconds(30));
    ASSERT_TRUE(reset) << log_->describe();
    auto requests = offline_.api().messages();
    ASSERT_EQ(requests.size(), before + c.model_requests + 1);
    EXPECT_NE(requests.back()["messages"].dump().find(
                  "[Pelko] The user is starting a new discussion"),
              std::string::npos);
    EXPECT_TRUE(workspace_.sessions().empty());
  }
  EXPECT_TRUE(offline_.api().unexpected().empty());
}

INSTANTIATE_TEST_SUITE_P(Sandbox, ResetRoadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InBubblewrap" : "Direct"; });

}  // namespace
}  // namespace pelko::test

int main(int argc, char** argv) {
  pelko::test::isolate_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
