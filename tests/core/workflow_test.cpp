// The ticket step with the scripted fake CLI: a developer's turn recorded, checked and
// reviewed, the controller's verdict, the one automatic rework, the hand-over to the project
// manager, and what a session keeps after its ticket.
#include "core/workflow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agents.hpp"
#include "core/base/text.hpp"
#include "core/core.hpp"
#include "support/stand_ins.hpp"
#include "support/tickets_fixture.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
namespace step = test::step;
using namespace std::chrono_literals;
using test::ClaudeScript;
using test::eventually;
using test::kDecide;
using test::TicketDesk;
using test::Turn;
using Strings = std::vector<std::string>;

std::string review_brief(const std::string& report, const std::string& files) {
  return "Review of ticket T-1: Add hello\n\nBrief given to Ada:\nWrite hello.txt.\n\nAda's "
         "report:\n" +
         report +
         "\n\nThe changes are uncommitted in the project folder (`git status`, `git diff`). Files "
         "Ada edited: " +
         files +
         ". You may not modify files. When done, call submit_report: start with VERDICT: APPROVED "
         "or VERDICT: CHANGES REQUESTED.";
}

std::string rework_text(const std::string& report, const std::string& feedback) {
  return "Ticket T-1: Add hello — rework requested.\n\nOriginal brief:\nWrite hello.txt.\n\nYour "
         "previous report:\n" +
         report + "\n\nFeedback:\n" + feedback +
         "\n\nYour previous work is already in the project folder. When done, call submit_report.";
}

// Ada writes hello.txt with the CLI's Write tool, in a conversation of `context` tokens.
Turn writes_hello(const fs::path& project, std::uint64_t context = 10) {
  test::TurnShape shape;
  shape.usage.input = context;
  return Turn{step::write_file("hello.txt", "hi\n")}.then(
      test::tool_turn("Write", {{"file_path", (project / "hello.txt").string()}, {"content", "hi\n"}},
                      "I wrote hello.txt.", shape));
}

TEST(TicketStep, ApprovedWorkIsCommittedAndTheProjectManagerTold) {
  TicketDesk desk;
  desk.git_init();
  // Neither another file nor a hook of the repository takes part in the commit.
  desk.sh("echo x > other.txt && printf '#!/bin/sh\\ntouch hooked\\nexit 1\\n' > .git/hooks/pre-commit"
          " && chmod +x .git/hooks/pre-commit");
  desk.set_checks({"  test -f hello.txt  ", ""});
  // Both conversations reach 120,000 tokens: within the limit of Ada's "opus", past that of
  // her controller's "sonnet".
  ASSERT_EQ(desk.dev.model, "opus");
  ASSERT_EQ(desk.controller.model, "sonnet");
  test::TurnShape large;
  large.usage.input = 120'000;
  desk.fake.for_agent(desk.dev.id, ClaudeScript().turn(writes_hello(desk.ws.path, 120'000)));
  desk.fake.for_agent(desk.controller.id,
                      ClaudeScript().turn(test::text_turn("  verdict: approved\nClean.", large)));

  desk.plan();
  Task started = desk.run(desk.core.start(desk.ws.id, "t-1", std::nullopt, false));
  EXPECT_EQ(started.status, TaskStatus::InProgress);
  EXPECT_EQ(started.assignee, desk.dev.id);
  EXPECT_TRUE(started.started_at);
  ASSERT_TRUE(desk.reaches("T-1", TaskStatus::Done)) << desk.ticket("T-1").to_json().dump();

  Task done = desk.ticket("T-1");
  EXPECT_EQ(done.files, Strings{"hello.txt"});
  EXPECT_EQ(done.report, "I wrote hello.txt.\n\nProject checks:\n✔ test -f hello.txt");
  EXPECT_EQ(done.reviewer, desk.controller.id);
  EXPECT_EQ(done.review, "verdict: approved\nClean.");
  EXPECT_EQ(desk.sh("git log -1 --format='%an|%ae|%s'"),
            "Pelko|pelko@pelko.invalid|feat: Add hello (T-1)\n");
  EXPECT_EQ(desk.sh("git show --name-only --format= HEAD"), "hello.txt\n");
  EXPECT_EQ(desk.sh("git status --short -- other.txt"), "?? other.txt\n");
  EXPECT_FALSE(fs::exists(desk.ws.path / "hooked"));
  // The start kept Pelko's runtime files out of the repository.
  EXPECT_NE(desk.sh("cat .git/info/exclude").find("\n# pelko\n.pelko/guard/\n"), std::string::npos);

  std::string where = "the project folder " + desk.ws.path.string() +
                      ", shared with the team: other experts may be working on other files right "
                      "now. Do not commit: Pelko commits the files you touched when the ticket is "
                      "integrated.";
  EXPECT_EQ(desk.told(desk.dev.id),
            Strings{"Ticket T-1: Add hello\n\nWrite hello.txt.\n\nYou work in " + where +
                    " When done, call submit_report."});
  EXPECT_EQ(desk.told(desk.controller.id),
            Strings{review_brief("I wrote hello.txt.\n\nProject checks:\n✔ test -f hello.txt",
                                 "hello.txt")});
  const std::string& c = desk.controller.name;
  auto chef = desk.wait_told("chef", 1);
  EXPECT_EQ(chef, Strings{"[Pelko] Ticket T-1 \"Add hello\" by Ada was approved by " + c +
                          " and integrated (1 file committed). Nothing to decide: tell the user in "
                          "one or two sentences, then refresh the summary with `set_point`."});
  EXPECT_EQ(desk.chat_of("system"),
            (Strings{"🔎 " + c + " relit le travail de Ada (T-1).",
                     "✅ T-1 approuvé par " + c + " : 1 file committed"}));

  // Announced at each step, each time with the board after it.
  std::vector<std::pair<TaskStatus, std::optional<std::string>>> steps;
  for (const Task& t : desk.announced("T-1")) steps.emplace_back(t.status, t.reviewer);
  EXPECT_EQ(steps, (std::vector<std::pair<TaskStatus, std::optional<std::string>>>{
                       {TaskStatus::Todo, std::nullopt},
                       {TaskStatus::InProgress, std::nullopt},
                       {TaskStatus::InProgress, desk.controller.id},
                       {TaskStatus::Done, desk.controller.id}}));
  EXPECT_TRUE(desk.boards_follow_announcements());
  // Ada was shown checking her work, then idle.
  auto details = desk.details(desk.dev.id);
  EXPECT_NE(std::find(details.begin(), details.end(), std::string(workflow::kChecksDetail)),
            details.end());
  EXPECT_EQ(details.back(), std::nullopt);

  // Ada's session is kept for her next work; the controller's was stopped after its review.
  EXPECT_TRUE(eventually([&] { return desk.status_is(desk.controller.id, AgentState::Stopped); }));
  EXPECT_EQ(desk.registered(desk.controller.id), nullptr);
  auto kept = desk.registered(desk.dev.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->task(), std::nullopt);
  EXPECT_TRUE(desk.status_is(desk.dev.id, AgentState::Idle));
}

// The controller's verdicts, read from the review it ends its turn with: the one automatic
// rework, and what comes to the project manager.
TEST(TicketStep, VerdictsCommitSendBackOnceOrHandOver) {
  struct Case {
    const char* name;
    Strings reviews;
    TaskStatus status;
    std::uint32_t reworks;
    std::string to_chef;  // the start of the project manager's message
  };
  const std::string ready = "[Pelko] Ticket T-1 \"Add hello\" by Ada is ready for your decision.";
  const Case cases[] = {
      {"approved", {"VERDICT: APPROVED"}, TaskStatus::Done, 0,
       "[Pelko] Ticket T-1 \"Add hello\" by Ada was approved by {c} and integrated (not a git "
       "repository, nothing committed). Nothing to decide"},
      {"no verdict", {"LGTM"}, TaskStatus::Review, 0,
       ready + "\nReport:\nDone.\nReview by {c}:\nLGTM" + kDecide},
      {"changes, then approved", {"\n\n  verdict: changes requested — rename it", "VERDICT: APPROVED"},
       TaskStatus::Done, 1, "[Pelko] Ticket T-1 \"Add hello\" by Ada was approved by {c}"},
      {"changes twice", {"VERDICT: CHANGES REQUESTED a", "VERDICT: CHANGES REQUESTED b"},
       TaskStatus::Review, 1, ready + "\nReport:\nDone.\nReview by {c}:\nVERDICT: CHANGES REQUESTED b"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TicketDesk desk;
    ClaudeScript reviews;
    for (const auto& r : k.reviews) reviews.answer(r);
    desk.fake.for_agent(desk.dev.id, ClaudeScript().default_turn(test::text_turn("Done.")));
    desk.fake.for_agent(desk.controller.id, reviews);
    const std::string& c = desk.controller.name;

    desk.plan();
    desk.run(desk.core.start(desk.ws.id, "T-1", std::nullopt, false));
    ASSERT_TRUE(desk.reaches("T-1", k.status));
    auto chef = desk.wait_told("chef", 1);
    ASSERT_EQ(chef.size(), 1u);
    std::string expected = k.to_chef;
    expected.replace(expected.find("{c}"), 3, c);
    EXPECT_EQ(chef[0].substr(0, expected.size()), expected) << chef[0];

    Task t = desk.ticket("T-1");
    EXPECT_EQ(t.reworks, k.reworks);
    EXPECT_EQ(t.review, trim(k.reviews.back()));
    Strings lines = desk.chat_of("system");
    std::string sent_back = "↩ T-1 renvoyé à Ada par " + c + ".";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), sent_back), k.reworks)
        << testing::PrintToString(lines);
    if (k.reworks == 1) {
      // Ada was sent the review as it was; she worked in the session she had.
      auto told = desk.told(desk.dev.id);
      ASSERT_EQ(told.size(), 2u);
      EXPECT_EQ(told[1], rework_text("Done.", trim(k.reviews.front())));
      // The second review is asked of the controller's same session.
      EXPECT_EQ(desk.told(desk.controller.id).size(), 2u);
    }
    // One process each for Ada, her controller and the project manager: sessions are reused.
    EXPECT_EQ(desk.fake.starts(), 3);
    EXPECT_TRUE(desk.boards_follow_announcements());
  }
}

// Checks that fail, however they fail, send the work back once, then fail the ticket.
TEST(TicketStep, FailingChecksGiveOneReworkThenFail) {
  struct Case {
    const char* name;
    std::string check;
    std::string check_text;
  };
  const Case cases[] = {
      {"exit status", "sh -c 'exit 1'", "✘ sh -c 'exit 1'\n"},
      {"time limit", "sleep 30", "✘ sleep 30: no answer after 0.00333333 minutes"},
      {"no sandbox", "true",
       "checks could not run: bac à sable indisponible (bubblewrap refusé : no user namespaces). "
       "Aucun agent ne démarre sans bac à sable ; pour l'accepter, désactivez-le dans Sécurité."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TicketDesk desk;
    test::FakeBwrap bwrap;
    bwrap.probe(1, "no user namespaces\n");
    auto env = bwrap.set_env();
    desk.core.inner().check_limit = 200ms;
    desk.set_checks({k.check});
    // Ada's first turn lasts until she is interrupted: meanwhile the sandbox can be switched on
    // under her running session.
    desk.fake.for_agent(desk.dev.id,
                        ClaudeScript().turn(test::stuck_turn()).default_turn(test::text_turn("Done.")));
    desk.plan();
    desk.run(desk.core.start(desk.ws.id, "T-1", std::nullopt, false));
    ASSERT_TRUE(eventually([&] { return desk.status_is(desk.dev.id, AgentState::Working); }));
    if (std::string(k.name) == "no sandbox") desk.set_sandbox(true);
    desk.run(interrupt(desk.core, desk.ws.id, desk.dev.id));

    ASSERT_TRUE(desk.reaches("T-1", TaskStatus::Failed));
    Task failed = desk.ticket("T-1");
    EXPECT_EQ(failed.reworks, 1u);
    std::string report = "Done.\n\nProject checks:\n" + k.check_text;
    EXPECT_EQ(failed.report, report);
    EXPECT_EQ(desk.wait_told(desk.dev.id, 2).at(1),
              rework_text("(no report)\n\nProject checks:\n" + k.check_text,
                          "The project checks failed on your work:\n" + k.check_text +
                              "\nFix it (run the checks yourself before reporting)."));
    Strings lines{"Ada s'est arrêté.", "✘ Vérifications du projet échouées : T-1 repart chez Ada."};
    std::string handover = "[Pelko] Ticket T-1 \"Add hello\" by Ada failed (the project checks "
                           "failed, see the report).\nReport:\n" +
                           report + kDecide;
    if (std::string(k.name) == "no sandbox") {
      // Without a sandbox the project manager cannot start either.
      ASSERT_TRUE(eventually([&] { return desk.chat_of("system").size() == 3; }));
      lines.push_back("Impossible de prévenir la cheffe de projet : " + k.check_text.substr(22));
    } else {
      EXPECT_EQ(desk.wait_told("chef", 1), Strings{handover});
    }
    EXPECT_EQ(desk.chat_of("system"), lines);
    EXPECT_TRUE(desk.told(desk.controller.id).empty());
    EXPECT_TRUE(desk.status_is(desk.dev.id, AgentState::Idle));
  }
}

// A turn that ends in error, or a process that dies, fails the developer's ticket unchecked;
// a controller that dies hands the ticket over with what it had.
TEST(TicketStep, StoppedAgentsFailOrHandOverTheirTicket) {
  struct Case {
    const char* name;
    Turn dev_turn;
    Turn controller_turn;
    TaskStatus status;
    std::string to_chef;
  };
  const Case cases[] = {
      {"error turn", test::error_turn("API error"), {}, TaskStatus::Failed,
       "[Pelko] Ticket T-1 \"Add hello\" by Ada failed (API error).\nReport:\n(no report)"},
      {"dead developer", Turn{step::kill_self()}, {}, TaskStatus::Failed,
       "[Pelko] Ticket T-1 \"Add hello\" by Ada failed (the expert stopped before "
       "finishing).\nReport:\n(no report)"},
      {"dead controller", test::text_turn("Done."), Turn{step::kill_self()}, TaskStatus::Review,
       "[Pelko] Ticket T-1 \"Add hello\" by Ada is ready for your decision.\nReport:\nDone."
       "\nReview by {c}:\n(the controller stopped: the expert stopped before finishing)\n(no "
       "review)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TicketDesk desk;
    desk.fake.for_agent(desk.dev.id, ClaudeScript().turn(k.dev_turn));
    desk.fake.for_agent(desk.controller.id, ClaudeScript().turn(k.controller_turn));
    // A stopped developer's work is not checked; the controller's review comes after checks.
    if (k.status == TaskStatus::Failed) desk.set_checks({"false"});
    desk.plan();
    desk.run(desk.core.start(desk.ws.id, "T-1", std::nullopt, false));
    ASSERT_TRUE(desk.reaches("T-1", k.status));
    std::string expected = k.to_chef + kDecide;
    if (auto at = expected.find("{c}"); at != std::string::npos)
      expected.replace(at, 3, desk.controller.name);
    EXPECT_EQ(desk.wait_told("chef", 1), Strings{expected});
  }
}

// Sessions kept after a ticket still hold their last words about it. On the next ticket only
// what is written for that one counts: Ada's turn without text gives no report, and the
// controller's review, whether it ends with no text or is stopped by the user after an
// approving word, gives no verdict: the ticket goes to the project manager, uncommitted.
TEST(TicketStep, OnlyWordsWrittenForThisTicketReportOrDecide) {
  struct Case {
    const char* name;
    Turn review;
    bool stopped;
    std::string review_text;
  };
  namespace line = test::line;
  Turn approves_then_waits{
      step::emit(line::message_start("msg_v")),
      step::emit(line::assistant("msg_v", Json::array({line::text_block("VERDICT: APPROVED")}))),
      step::wait_interrupt()};
  const Case cases[] = {
      {"review without text", Turn{step::emit(test::line::result(std::nullopt))}, false,
       "(no review)"},
      {"review stopped by the user", approves_then_waits, true, "VERDICT: APPROVED"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TicketDesk desk;
    desk.git_init();
    fs::path b = desk.ws.path / "b.txt";
    desk.fake.for_agent(
        desk.dev.id,
        ClaudeScript().answer("Done a.").turn(Turn{step::write_file("b.txt", "b\n")}.then(
            test::tool_turn("Write", {{"file_path", b.string()}, {"content", "b\n"}}))));
    desk.fake.for_agent(desk.controller.id,
                        ClaudeScript().answer("VERDICT: APPROVED, a is fine").turn(k.review));
    desk.plan("First", "One.");
    desk.run(desk.core.start(desk.ws.id, "T-1", std::nullopt, false));
    ASSERT_TRUE(desk.reaches("T-1", TaskStatus::Done));
    ASSERT_TRUE(eventually([&] { return desk.status_is(desk.controller.id, AgentState::Idle); }));

    desk.plan("feat: b", "Write b.txt.");
    desk.run(desk.core.start(desk.ws.id, "T-2", std::nullopt, false));
    if (k.stopped) {
      ASSERT_TRUE(eventually([&] {
        auto review = desk.registered(desk.controller.id);
        return review && review->last_text() == "VERDICT: APPROVED";
      }));
      desk.run(interrupt(desk.core, desk.ws.id, desk.controller.id));
    }
    ASSERT_TRUE(desk.reaches("T-2", TaskStatus::Review));
    auto chef = desk.wait_told("chef", 2);
    ASSERT_EQ(chef.size(), 2u);
    EXPECT_EQ(chef[1].rfind("[Pelko] Ticket T-2 \"feat: b\" by Ada is ready for your decision.\n"
                            "Report:\n(no report)\nReview by " +
                                desk.controller.name + ":\n" + k.review_text,
                            0),
              0u)
        << chef[1];
    Task t = desk.ticket("T-2");
    EXPECT_EQ(t.report, "(no report)");
    EXPECT_EQ(t.review, k.review_text);
    EXPECT_EQ(t.files, Strings{"b.txt"});
    EXPECT_EQ(desk.sh("git log --format=%s"), "init\n") << "a ticket was committed";
    EXPECT_EQ(desk.chat_of("system").back(),
              k.stopped ? desk.controller.name + " s'est arrêté."
                        : "🔎 " + desk.controller.name + " relit le travail de Ada (T-2).");
  }
}

// The session of an agent whose part of a ticket is over: kept while its conversation fits
// the limit of its model, stopped past it.
TEST(Release, TheContextLimitDependsOnTheModel) {
  struct Case {
    std::string model;
    std::uint64_t tokens;
    bool kept;
  };
  const Case cases[] = {
      {"sonnet", 100'000, true}, {"sonnet", 100'001, false}, {"sonnet", 120'000, false},
      {"opus", 120'000, true},   {"claude-opus-4", 140'000, true}, {"opus", 140'001, false},
      {"", 100'000, true},
  };
  TicketDesk desk;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.model + " " + std::to_string(k.tokens));
    SessionSpec spec;
    spec.workdir = desk.ws.path;
    auto session = desk.run(start_session(desk.core, desk.current(), desk.dev.id, spec));
    session->begin_task("T-7");
    session->context_tokens.store(k.tokens);
    desk.run(desk.core.release(desk.current(), desk.dev.id, session, k.model));
    EXPECT_EQ(session->task(), std::nullopt);
    EXPECT_EQ(desk.registered(desk.dev.id) == session, k.kept);
    EXPECT_TRUE(desk.status_is(desk.dev.id, k.kept ? AgentState::Idle : AgentState::Stopped));
    desk.run(stop_session(desk.core, desk.ws.id, desk.dev.id));
    // The stopped session's pump settles its member before the next case starts one.
    desk.run(session->idle.wait_exit());
  }
  EXPECT_EQ(workflow::context_limit("Opus"), workflow::kContextLimit);
}

// The send-back after a review fails (Ada has left the team): the ticket is stored and shown
// in review again, and the project manager decides.
TEST(TicketStep, AFailedSendBackAfterAReviewLeavesTheTicketInReview) {
  TicketDesk desk;
  desk.fake.for_agent(desk.dev.id, ClaudeScript().answer("Done."));
  // The review turn ends once Ada has left.
  desk.fake.for_agent(desk.controller.id,
                      ClaudeScript().turn(Turn{step::wait_file("ada-left")}.then(
                          test::text_turn("Reviewed."))));
  desk.plan();
  desk.run(desk.core.start(desk.ws.id, "T-1", std::nullopt, false));
  ASSERT_TRUE(eventually([&] { return desk.status_is(desk.controller.id, AgentState::Working); }));
  desk.run(desk.core.remove_agent(desk.ws.id, desk.dev.id));
  // The review as the controller hands it in with its tool, before its turn ends.
  desk.ws.memory().update_task("T-1", task_change::Review{"VERDICT: CHANGES REQUESTED fix it"});
  test::write_text(desk.ws.path / "ada-left", "");

  auto chef = desk.wait_told("chef", 1);
  ASSERT_EQ(chef.size(), 1u);
  std::string head = "[Pelko] Ticket T-1 \"Add hello\" by " + desk.dev.id +
                     " is ready for your decision.\nReport:\nDone.\nReview by " +
                     desk.controller.name + ":\nVERDICT: CHANGES REQUESTED fix it";
  EXPECT_EQ(chef[0], head + kDecide);
  Task t = desk.ticket("T-1");
  EXPECT_EQ(t.status, TaskStatus::Review);
  EXPECT_EQ(desk.announced("T-1").back().status, TaskStatus::Review);
  Strings lines = desk.chat_of("system");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "↩ T-1 renvoyé à " + desk.dev.id + " par " + desk.controller.name + ".");
  EXPECT_EQ(lines.back(), "Renvoi impossible : agent inconnu : " + desk.dev.id);
}

// A review cannot start while the controller holds another ticket.
TEST(TicketStep, ABusyControllerLeavesTheTicketToTheProjectManager) {
  TicketDesk desk;
  desk.fake.for_agent(desk.dev.id, ClaudeScript().answer("Done."));
  SessionSpec spec;
  spec.workdir = desk.ws.path;
  auto busy = desk.run(start_session(desk.core, desk.current(), desk.controller.id, spec));
  busy->begin_task("T-9");
  desk.plan();
  desk.run(desk.core.start(desk.ws.id, "T-1", std::nullopt, false));
  ASSERT_TRUE(desk.reaches("T-1", TaskStatus::Review));
  EXPECT_EQ(desk.chat_of("system"),
            Strings{"Pas de relecture par " + desk.controller.name + " : " + desk.controller.name +
                    " is busy"});
  EXPECT_EQ(desk.ticket("T-1").reviewer, std::nullopt);
  EXPECT_EQ(desk.wait_told("chef", 1).size(), 1u);
  busy->end_task();
}

// The project manager is out of reach: the hand-over becomes a chat line.
TEST(HandOver, AnUnreachableProjectManagerIsToldInTheChat) {
  TicketDesk desk;
  Task t = desk.plan();
  test::ScopedEnv missing("PELKO_CLAUDE_BIN", (desk.root / "no-claude").string());
  desk.run(desk.core.hand_to_chef(std::string("API error"), desk.current(), t));
  Strings lines = desk.chat_of("system");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Impossible de prévenir la cheffe de projet : impossible de lancer claude: ", 0),
            0u)
      << lines[0];
}

}  // namespace
}  // namespace pelko
