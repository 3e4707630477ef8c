// The road of a ticket with the real agent CLI, offline, each agent calling Pelko's tools
// through the CLI's own MCP client: the user's message reaches the project manager, who plans
// and starts a ticket; the developer writes a file and hands in her report; the project's
// checks pass; the controller approves; the ticket ends done, with the file committed. Each
// agent's model replies are scripted apart, told by its system prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/agents.hpp"
#include "core/base/process.hpp"
#include "core/core.hpp"
#include "core/workspace.hpp"
#include "support/fake_model_api.hpp"
#include "support/notice_log.hpp"
#include "support/real_claude.hpp"
#include "support/road_fixture.hpp"

namespace pelko::test {
namespace {

using namespace std::chrono_literals;

// These aliases name event_of for one event type each. The pointer they return is null when the
// notice holds something else, so callers test it before reading.
constexpr auto task_update = &event_of<event::TaskUpdated>;
constexpr auto chat_message = &event_of<event::ChatMessage>;

bool is_board(const Notice& notice) { return live_of<live::PointUpdated>(notice) != nullptr; }

// The texts of the tool results of a request, in order.
std::vector<std::string> results_of(const Json& body) {
  std::vector<std::string> texts;
  for (const Json& block : tool_results(body)) texts.push_back(tool_result_text(block));
  return texts;
}

// The tests share one hired developer, Ada, and the controller the team assigns to her. Each test
// queues model replies under the three markers, starts the work through core_, then checks the
// notices, the stored ticket, the git history and the requests the models got.
class TicketRoadTest : public OfflineRoadTest {
 protected:
  void SetUp() override {
    OfflineRoadTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it uses a core_ that was not made.
    if (IsSkipped()) return;
    // Goes to the file GIT_CONFIG_GLOBAL points at, so that the commits made here have an identity
    // on a machine where git has none.
    write_text(git_config_, "[user]\n\tname = Tester\n\temail = tester@example.com\n");
    sh("git init -q && echo a > a.txt && git add a.txt && git commit -qm init");
    write_text(offline_.project() / ".pelko" / "workspace.json", Json{{"name", "Demo"}}.dump());
    Policy policy;
    // Passes once hello.txt exists. It therefore proves Ada's first ticket, and still passes for a
    // later ticket that writes another file, such as b.txt.
    policy.checks = {"test -f hello.txt"};
    add_project(policy);
    dev_ = core_->hire(workspace_.id, "go-dev", "Ada");
    // Read again after hiring, so that the copy held here includes Ada when her controller is
    // looked up by her id.
    workspace_ = *core_->workspace(workspace_.id);
    controller_ = team::controller_of(workspace_, dev_.id).value();
    chef_ = "You are " + workspace_.agent("chef").value().name + ", the project manager";
    // The comma closes the name, so a longer name beginning with Ada would not match. The
    // reviewer's marker ends the same way.
    ada_ = "You are Ada, ";
    reviewer_ = "You are " + controller_.name + ", ";
  }

  // Also runs after a skipped SetUp, when core_ is empty. The sessions are stopped here because
  // this class's members, the git settings among them, are destroyed before the base class's.
  void TearDown() override {
    if (!core_) return;
    for (const char* id : {"chef", dev_.id.c_str(), controller_.id.c_str()})
      io_.run(stop_session(*core_, workspace_.id, id));
  }

  // Runs in the project folder. A failing script is recorded without ending the test, and the
  // output keeps its final newline, which is why the expected values below end in one.
  std::string sh(const std::string& script) {
    process::Command c{.program = "sh", .args = {"-c", script}, .working_dir = offline_.project()};
    auto r = process::run(c, 30s);
    EXPECT_TRUE(r.status.success()) << script << "\n" << r.stderr_bytes;
    return r.stdout_bytes;
  }

  bool wait_for(const NoticeMatch& match) { return log_->wait_for(match, 120s) != nullptr; }

  // The requests of one agent, once it has made `count` of them.
  std::vector<Json> requests_of(const std::string& marker, std::size_t count) {
    // Polls because a notice can be seen before the request it leads to has reached the API. When
    // the minute is up it returns what it has, so callers assert the size before they index.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto found = offline_.api().messages_for(marker);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      found = offline_.api().messages_for(marker);
    }
    return found;
  }

  std::string describe_seen() const { return log_->describe(); }

  // The order of these four matters: members are initialised as declared, and each path is built
  // from the one before. All are set before SetUp runs its first git command. Together they keep
  // the machine's own user and system git settings out of the test.
  TempDir git_home_;
  std::filesystem::path git_config_ = git_home_ / "gitconfig";
  ScopedEnv git_global_{"GIT_CONFIG_GLOBAL", git_config_.string()};
  ScopedEnv git_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  Agent dev_, controller_;
  std::string chef_, ada_, reviewer_;  // the system prompt markers of the three agents
};

TEST_P(TicketRoadTest, APlannedTicketIsDoneReviewedAndCommitted) {
  FakeModelApi& api = offline_.api();
  std::string hello = (workspace_.path / "hello.txt").string();
  // Each agent takes its replies in the order pushed. The first three here serve the user's
  // message (plan, start, closing words), and the fourth answers the news that the ticket is done.
  api.push_for(chef_, ModelReply::tool_use("mcp__pelko__plan",
                                           {{"title", "Add hello"},
                                            {"brief", "Create hello.txt containing hi."},
                                            {"assignee", "Ada"},
                                            {"estimate", 10}}));
  // The id is written in advance, since the reply is queued before the ticket exists. It relies on
  // the first ticket of a new project being T-1, which is checked below.
  api.push_for(chef_, ModelReply::tool_use("mcp__pelko__start", {{"task", "T-1"}}));
  api.push_for(chef_, ModelReply::text("Ada is on it.", 2));
  api.push_for(chef_, ModelReply::text("T-1 is done and committed.", 2));
  api.push_for(ada_, ModelReply::tool_use("Write", {{"file_path", hello}, {"content", "hi\n"}}));
  api.push_for(ada_, ModelReply::tool_use("mcp__pelko__submit_report",
                                          {{"report", "Created hello.txt."}, {"status", "done"}}));
  api.push_for(ada_, ModelReply::text("Done.", 1));
  // The report has a second line that the closing text lacks, so the review stored on the ticket
  // shows which of the two was kept.
  api.push_for(reviewer_, ModelReply::tool_use("mcp__pelko__submit_report",
                                               {{"report", "VERDICT: APPROVED\nhello.txt is right."},
                                                {"status", "done"}}));
  api.push_for(reviewer_, ModelReply::text("VERDICT: APPROVED", 1));

  io_.run(ask(*core_, workspace_.id, "Please add a hello file.", {}, "Desktop"));
  ASSERT_TRUE(wait_for([](const Notice& n) {
    auto* t = task_update(n);
    return t && t->task.status == TaskStatus::Done;
  })) << describe_seen();

  // Keeps the last ticket, here the only one. With none, the empty Task fails the id check.
  Task done;
  for (Task& t : workspace_.memory().tasks()) done = t;
  EXPECT_EQ(done.id, "T-1");
  EXPECT_EQ(done.assignee, dev_.id);
  EXPECT_EQ(done.estimate_minutes, 10u);
  EXPECT_EQ(done.files, std::vector<std::string>{"hello.txt"});
  // Ada's own words come first, then the result of each project check is added under them.
  EXPECT_EQ(done.report, "Created hello.txt.\n\nProject checks:\n✔ test -f hello.txt");
  EXPECT_EQ(done.reviewer, controller_.id);
  EXPECT_EQ(done.review, "VERDICT: APPROVED\nhello.txt is right.");
  // The commit carries Pelko as its author, not the Tester of the git settings, and its subject is
  // built from the ticket's title and id.
  EXPECT_EQ(sh("git log -1 --format='%an|%s'"), "Pelko|feat: Add hello (T-1)\n");
  EXPECT_EQ(sh("git show --name-only --format= HEAD"), "hello.txt\n");
  EXPECT_EQ(sh("cat hello.txt"), "hi\n");

  // Every step was announced, with the board after it.
  std::vector<std::pair<TaskStatus, bool>> steps;
  // True from a ticket update until the next board notice. Two updates with no board between them
  // fail the check inside the loop.
  bool board_pending = false;
  for (const Notice& n : log_->seen()) {
    if (auto* t = task_update(n)) {
      EXPECT_FALSE(board_pending) << describe_seen();
      // The status alone would not tell the second step from the third: both are InProgress, and
      // only the third has a reviewer.
      steps.emplace_back(t->task.status, t->task.reviewer.has_value());
      board_pending = true;
    }
    if (is_board(n)) board_pending = false;
  }
  EXPECT_EQ(steps, (std::vector<std::pair<TaskStatus, bool>>{{TaskStatus::Todo, false},
                                                             {TaskStatus::InProgress, false},
                                                             {TaskStatus::InProgress, true},
                                                             {TaskStatus::Done, true}}));
  ASSERT_TRUE(wait_for(is_board)) << describe_seen();
  // Waits for the approval line, so that the list of system messages compared at the end is
  // complete.
  ASSERT_TRUE(wait_for([](const Notice& n) {
    auto* m = chat_message(n);
    return m && m->text.starts_with("✅");
  })) << describe_seen();

  // The project manager read its tools' results, and then the news.
  auto chef = requests_of(chef_, 4);
  ASSERT_EQ(chef.size(), 4u);
  // A tool's result travels in the request after the reply that called it: chef[1] answers plan,
  // chef[2] answers start. The last result is taken because a request also carries the earlier
  // ones.
  EXPECT_EQ(results_of(chef[1]).back(), "T-1 added to the backlog.");
  EXPECT_EQ(results_of(chef[2]).back(), "T-1 started by Ada.");
  // The search runs over dumped JSON, where a quote in the text is written as a backslash and a
  // quote. Hence the doubled escapes here, and the escaped newlines in the checks on Ada's ticket.
  EXPECT_NE(chef[3]["messages"].dump().find("[Pelko] Ticket T-1 \\\"Add hello\\\" by Ada was "
                                            "approved by " +
                                            controller_.name + " and integrated (1 file committed)"),
            std::string::npos)
      << chef[3]["messages"].dump();
  // Ada got the ticket and her report's receipt; the controller its brief and its own.
  auto ada = requests_of(ada_, 3);
  ASSERT_EQ(ada.size(), 3u);
  EXPECT_NE(ada[0]["messages"].dump().find("Ticket T-1: Add hello\\n\\nCreate hello.txt containing hi."),
            std::string::npos);
  EXPECT_EQ(results_of(ada[2]).back(),
            "Report received. Stop here: your work will be reviewed, then committed.");
  auto review = requests_of(reviewer_, 2);
  ASSERT_EQ(review.size(), 2u);
  EXPECT_NE(review[0]["messages"].dump().find("Review of ticket T-1: Add hello"), std::string::npos);
  EXPECT_EQ(results_of(review[1]).back(), "Review received. Stop here.");
  EXPECT_TRUE(api.unexpected().empty());

  std::vector<std::string> lines;
  for (const Notice& n : log_->seen())
    if (auto* m = chat_message(n); m && m->author_id == "system") lines.push_back(m->text);
  // Compared whole and in order, so an extra system message fails as surely as a missing one.
  EXPECT_EQ(lines, after_scope({"🔎 " + controller_.name + " relit le travail de Ada (T-1).",
                                 "✅ T-1 approuvé par " + controller_.name + " : 1 file committed"}));
}

// A method published with update_skill stops the idle experts who use it; the next ticket
// resumes Ada's conversation, and her model is given the new method.
TEST_P(TicketRoadTest, AResumedExpertWorksWithTheMethodPublishedMeanwhile) {
  FakeModelApi& api = offline_.api();
  std::string hello = (workspace_.path / "hello.txt").string();
  // Nobody calls submit_report in this test: both tickets must reach Done on the agents' closing
  // words. Ada's first two replies serve T-1, the third T-2.
  api.push_for(ada_, ModelReply::tool_use("Write", {{"file_path", hello}, {"content", "hi\n"}}));
  api.push_for(ada_, ModelReply::text("Created hello.txt.", 1));
  api.push_for(ada_, ModelReply::text("Nothing more to do.", 1));
  api.push_for(reviewer_, ModelReply::text("VERDICT: APPROVED", 1));
  api.push_for(reviewer_, ModelReply::text("VERDICT: APPROVED", 1));
  api.push_for(chef_, ModelReply::text("Noted.", 1));
  api.push_for(chef_, ModelReply::text("Noted again.", 1));
  // Builds a matcher for one ticket. The inner lambda copies the id, because the reference it came
  // from is gone by the time the matcher runs.
  auto done = [](const std::string& id) {
    return [id](const Notice& n) {
      auto* t = task_update(n);
      return t && t->task.id == id && t->task.status == TaskStatus::Done;
    };
  };

  Task t1 = core_->plan(workspace_.id, "Add hello", "Write hello.txt.", std::string("Ada"), 5);
  io_.run(core_->start(workspace_.id, t1.id, std::nullopt, false));
  ASSERT_TRUE(wait_for(done("T-1"))) << describe_seen();
  ASSERT_EQ(requests_of(chef_, 1).size(), 1u);
  std::string published = io_.run(core_->call_tool(
      {workspace_.id, "chef"}, "update_skill",
      {{"skill", "go-dev"}, {"instructions", "Always run go vet before reporting (method v2)."}}));
  // rfind from position 0 tests for a prefix, leaving the version number open.
  EXPECT_EQ(published.rfind("Skill go-dev published as version", 0), 0u) << published;
  // With no session running for Ada, T-2 cannot be served by the process that was started with the
  // old method.
  EXPECT_EQ(io_.run(running_handle(*core_, workspace_.id, dev_.id)), nullptr);

  Task t2 = core_->plan(workspace_.id, "Check hello", "Check hello.txt.", std::string("Ada"), 5);
  io_.run(core_->start(workspace_.id, t2.id, std::nullopt, false));
  ASSERT_TRUE(wait_for(done("T-2"))) << describe_seen();
  auto ada = requests_of(ada_, 3);
  ASSERT_EQ(ada.size(), 3u);
  EXPECT_EQ(system_text(ada[0]).find("method v2"), std::string::npos);
  EXPECT_NE(system_text(ada[2]).find("Always run go vet before reporting (method v2)."),
            std::string::npos)
      << system_text(ada[2]);
  // These words are Ada's closing reply on T-1. T-2's title and brief do not contain them, so they
  // point to the earlier conversation.
  EXPECT_NE(ada[2]["messages"].dump().find("Created hello.txt."), std::string::npos)
      << "the conversation was not resumed";
  EXPECT_TRUE(api.unexpected().empty());
}

// The controller's session is kept after approving T-1, its last words still about T-1. On
// T-2 it is still thinking when the user says stop: its turn ends without a verdict, and T-2
// goes to the project manager uncommitted.
TEST_P(TicketRoadTest, AReviewTheUserStopsGoesToTheProjectManagerUncommitted) {
  FakeModelApi& api = offline_.api();
  // Queues the three replies Ada needs for one ticket. The calls must follow the order in which
  // the tickets are run.
  auto writes = [&](const std::string& file, const std::string& report) {
    std::string path = (workspace_.path / file).string();
    api.push_for(ada_, ModelReply::tool_use("Write", {{"file_path", path}, {"content", "hi\n"}}));
    api.push_for(ada_, ModelReply::tool_use("mcp__pelko__submit_report",
                                            {{"report", report}, {"status", "done"}}));
    api.push_for(ada_, ModelReply::text("Done.", 1));
  };
  writes("hello.txt", "Created hello.txt.");
  writes("b.txt", "Created b.txt.");
  api.push_for(reviewer_, ModelReply::text("VERDICT: APPROVED, hello is fine", 1));
  // This reply keeps the controller's second turn open, leaving the stop something to interrupt.
  api.push_for(reviewer_, ModelReply::held());
  api.push_for(chef_, ModelReply::text("Noted.", 1));
  api.push_for(chef_, ModelReply::text("T-2 waits for me.", 1));

  auto run_ticket = [&](const std::string& title) {
    Task t = core_->plan(workspace_.id, title, "Write the file.", std::string("Ada"), 5);
    io_.run(core_->start(workspace_.id, t.id, std::nullopt, false));
  };
  run_ticket("Add hello");
  ASSERT_TRUE(wait_for([](const Notice& n) {
    auto* t = task_update(n);
    return t && t->task.id == "T-1" && t->task.status == TaskStatus::Done;
  })) << describe_seen();
  // Lets the news of T-1 reach the project manager before T-2 begins, so that chef[1] below is
  // about T-2.
  ASSERT_EQ(requests_of(chef_, 1).size(), 1u);
  run_ticket("Add b");
  // The second request shows that the review of T-2 has begun. A stop sent earlier could find no
  // turn to end.
  ASSERT_EQ(requests_of(reviewer_, 2).size(), 2u) << describe_seen();
  ASSERT_TRUE(wait_for([&](const Notice& n) {
    auto* s = live_of<live::AgentStatusChanged>(n);
    return s && s->agent_id == controller_.id && s->status.state == AgentState::Working;
  }));
  // Sent as an ordinary chat message, yet no model reply is queued for it: the project manager's
  // two are both for ticket news.
  io_.run(ask(*core_, workspace_.id, "stop", {}, "Desktop"));
  ASSERT_TRUE(wait_for([&](const Notice& n) {
    auto* m = chat_message(n);
    return m && m->text == controller_.name + " s'est arrêté.";
  })) << describe_seen();

  auto chef = requests_of(chef_, 2);
  ASSERT_EQ(chef.size(), 2u) << describe_seen();
  EXPECT_NE(chef[1]["messages"].dump().find("[Pelko] Ticket T-2 \\\"Add b\\\" by Ada is ready for "
                                            "your decision.\\nReport:\\nCreated b.txt.\\n\\n"
                                            "Project checks:\\n✔ test -f hello.txt\\nReview by " +
                                            controller_.name + ":\\n(no review)"),
            std::string::npos)
      << chef[1]["messages"].dump();
  Task t2 = workspace_.memory().tasks().at(1);
  EXPECT_EQ(t2.status, TaskStatus::Review);
  // Had the controller's last words been reused, the approval of T-1 would stand here and T-2
  // would have been committed.
  EXPECT_EQ(t2.review, "(no review)");
  EXPECT_EQ(sh("git log --format=%s"), "feat: Add hello (T-1)\ninit\n");
  // The two question marks mean untracked: Ada's file stays in the folder, neither staged nor
  // removed.
  EXPECT_EQ(sh("git status --short -- b.txt"), "?? b.txt\n");
  std::vector<std::string> lines;
  for (const Notice& n : log_->seen())
    if (auto* m = chat_message(n); m && m->author_id == "system") lines.push_back(m->text);
  EXPECT_EQ(lines, after_scope({"🔎 " + controller_.name + " relit le travail de Ada (T-1).",
                                 "✅ T-1 approuvé par " + controller_.name + " : 1 file committed",
                                 "🔎 " + controller_.name + " relit le travail de Ada (T-2).",
                                 controller_.name + " s'est arrêté."}));
  EXPECT_TRUE(api.unexpected().empty());
}

// A TEST_P body runs only through an instantiation, so each test above runs once for every case
// road_cases() gives.
INSTANTIATE_TEST_SUITE_P(Sandbox, TicketRoadTest, road_cases(), road_name);

}  // namespace
}  // namespace pelko::test
