// The project manager's ticket operations with the scripted fake CLI and real git: planning,
// starting (a busy assignee backed by a colleague, interface tickets), cancelling,
// integrating and reworking; the commit of a ticket, its announcement and the hand-over text.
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
using test::ClaudeScript;
using test::eventually;
using test::kDecide;
using test::TicketDesk;
using Strings = std::vector<std::string>;

// Each refused request is followed by a look at what it left behind. A refused plan stores no
// ticket, while a refused delegate keeps the ticket it had already created. Ticket ids are matched
// without regard to case, but the error repeats the id as the caller typed it.
TEST(TicketTools, WhatCannotBePlannedOrStartedChangesNothing) {
  TicketDesk desk;
  const std::string id = desk.ws.id;
  Core& core = desk.core;

  EXPECT_EQ(desk.error_of(core.start("nope", "T-1", std::nullopt, false)), "workspace inconnu");
  // plan throws from the call itself, whereas start and cancel report their errors when error_of
  // runs them. ADD_FAILURE is needed because without a throw the catch block, and its check, would
  // simply be skipped.
  try {
    core.plan(id, "A", "B", std::string("LÉA"), std::nullopt);
    ADD_FAILURE() << "planned for nobody";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "nobody called LÉA in the team; hire someone first");
  }
  EXPECT_TRUE(desk.ws.memory().tasks().empty());

  // Without an assignee the ticket waits in the backlog until someone is named.
  Task planned = core.plan(id, "Unassigned", "B", std::nullopt, 45);
  // The refused plan above used up no number, so the first stored ticket is T-1.
  EXPECT_EQ(planned.id, "T-1");
  EXPECT_EQ(planned.assignee, "");
  EXPECT_EQ(planned.status, TaskStatus::Todo);
  EXPECT_EQ(planned.estimate_minutes, 45u);
  EXPECT_EQ(desk.announced("T-1").size(), 1u);
  EXPECT_EQ(desk.error_of(core.start(id, "t-1", std::nullopt, false)),
            "t-1 has nobody assigned: give an assignee");
  // A name that matches nobody gets the same answer as no name at all. The ticket is not handed to
  // someone else.
  EXPECT_EQ(desk.error_of(core.start(id, "T-1", std::string("Nobody"), false)),
            "T-1 has nobody assigned: give an assignee");

  // Delegated to the project manager: created, then refused, and left unannounced.
  EXPECT_EQ(desk.error_of(core.delegate(id, "CHEF", "Self", "B", 5, false)),
            "you cannot delegate to yourself; do it or hire an expert");
  Task self = desk.ticket("T-2");
  EXPECT_EQ(self.status, TaskStatus::Todo);
  // The assignee was given as "CHEF", but the ticket stores the agent's id, "chef".
  EXPECT_EQ(self.assignee, "chef");
  EXPECT_EQ(self.estimate_minutes, 5u);
  EXPECT_TRUE(desk.announced("T-2").empty());

  EXPECT_EQ(desk.error_of(core.start(id, "T-9", std::nullopt, false)), "unknown ticket T-9");
  // The status is written straight to the memory, so the ticket is in progress without any
  // session. That is why the fake CLI can still count zero starts at the end.
  desk.ws.memory().update_task("T-1", task_change::Start{desk.dev.id});
  EXPECT_EQ(desk.error_of(core.start(id, "t-1", std::nullopt, false)), "t-1 is not in the backlog");
  try {
    core.integrate(id, "t-1");
    ADD_FAILURE() << "integrated a ticket in progress";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "t-1 is not in review");
  }
  EXPECT_EQ(desk.error_of(core.rework(id, "t-1", "x")), "t-1 is not in review");
  EXPECT_EQ(desk.error_of(core.cancel("nope", "T-1")), "workspace inconnu");
  EXPECT_EQ(desk.fake.starts(), 0);
}

// Ada holds a ticket: the next one for her goes to a colleague of her skill, hired for it.
TEST(TicketTools, AStartOnABusyAssigneeIsBackedByAColleague) {
  TicketDesk desk;
  // The scripted turn does not finish the ticket, so Ada still holds T-1 when T-2 is started.
  desk.fake.script(ClaudeScript().turn(test::stuck_turn()));
  desk.plan("First", "One.");
  desk.plan("Second", "Two.");
  desk.run(desk.core.start(desk.ws.id, "T-1", std::nullopt, false));
  Task second = desk.run(desk.core.start(desk.ws.id, "T-2", std::nullopt, false));

  Workspace now = desk.current();
  // desk.ws is the workspace as it was before the three joined, so its team size serves as the
  // baseline. current() gives the team as it is now.
  ASSERT_EQ(now.team.size(), desk.ws.team.size() + 3);  // Ada, her controller, the colleague
  const Agent& colleague = now.team.back();
  EXPECT_EQ(colleague.skills, Strings{"go-dev"});
  EXPECT_EQ(second.assignee, colleague.id);
  EXPECT_EQ(second.status, TaskStatus::InProgress);
  // The ticket that start returns must equal the stored one, including the new assignee, so a
  // caller needs no second read.
  EXPECT_EQ(desk.ticket("T-2"), second);
  EXPECT_EQ(desk.announced("T-2").back().assignee, colleague.id);
  EXPECT_EQ(desk.events<event::TaskUpdated>().back().assignee_name, colleague.name);
  EXPECT_EQ(desk.chat_of("system"),
            Strings{"👋 " + colleague.name +
                    " rejoint l'équipe : Ada est occupé·e et le projet autorise 2 go-dev en "
                    "parallèle."});
  // The project folder is no git repository: the message says so.
  EXPECT_EQ(desk.wait_told(colleague.id, 1),
            Strings{"Ticket T-2: Second\n\nTwo.\n\nYou work in the project folder " +
                    desk.ws.path.string() +
                    " (not a git repository: work carefully, others may work there too). When "
                    "done, call submit_report."});
  // Ada got the message for T-1 and nothing about T-2, which went to the colleague alone.
  EXPECT_EQ(desk.wait_told(desk.dev.id, 1).size(), 1u);
  EXPECT_EQ(desk.run(desk.core.cancel(desk.ws.id, "T-1")), "T-1 cancelled.");
  EXPECT_EQ(desk.run(desk.core.cancel(desk.ws.id, "T-2")), "T-2 cancelled.");
}

// In a repository the "where" text is a sentence of its own: the message ends it only once.
TEST(TicketTools, TheTicketMessageInARepositoryEndsEachSentenceOnce) {
  TicketDesk desk;
  desk.git_init();
  desk.fake.for_agent(desk.dev.id, ClaudeScript().turn(test::stuck_turn()));
  desk.plan();
  desk.run(desk.core.start(desk.ws.id, "T-1", std::nullopt, false));
  // The agent is told not to commit because integrate later commits exactly the files recorded on
  // the ticket. A commit made by the agent would leave integrate with nothing to do.
  EXPECT_EQ(desk.wait_told(desk.dev.id, 1),
            Strings{"Ticket T-1: Add hello\n\nWrite hello.txt.\n\nYou work in the project folder " +
                    desk.ws.path.string() +
                    ", shared with the team: other experts may be working on other files right "
                    "now. Do not commit: Pelko commits the files you touched when the ticket is "
                    "integrated. When done, call submit_report."});
  EXPECT_EQ(desk.run(desk.core.cancel(desk.ws.id, "T-1")), "T-1 cancelled.");
}

TEST(TicketTools, AnInterfaceTicketRunsInPageModeWithoutChecks) {
  // The size is counted in bytes and catches a change in the middle of the guide, which the two
  // checks on its ends would miss. Whoever edits the guide on purpose must update this number too.
  EXPECT_EQ(workflow::kUiGuide.size(), 2027u);
  EXPECT_TRUE(workflow::kUiGuide.starts_with("The Pelko app interface of this workspace is ONE"));
  EXPECT_TRUE(workflow::kUiGuide.ends_with("\nWrite user-facing text in the user's language."));

  TicketDesk desk;
  // The command `false` exits with an error, so a check run on this ticket would fail. The ticket
  // reaching review with its report unchanged shows that none was run.
  desk.set_checks({"false"});
  std::optional<Agent> designer = workflow::designer_of(desk.current());
  ASSERT_TRUE(designer);
  desk.fake.for_agent(designer->id, ClaudeScript().answer("Page saved."));
  std::string request;
  for (int i = 0; i < 20; ++i) request += "écran";  // 100 characters, 120 bytes
  std::string title = workflow::interface_title(request);
  // Each "écran" takes 6 bytes, so 72 bytes are 12 whole words, or 60 characters. The cut falls
  // between two characters and the expected title stays valid UTF-8.
  EXPECT_EQ(title, "Interface: " + request.substr(0, 72));

  // The final true asks for page mode. It shows up in the folder, the wording of the message and
  // the ui flag of the session checked below.
  Task started = desk.run(desk.core.delegate(desk.ws.id, designer->id, title, request, 15, true));
  EXPECT_EQ(started.title, title);
  EXPECT_EQ(started.brief, request);
  EXPECT_EQ(started.estimate_minutes, 15u);
  // The folder must exist once the ticket has started, since the only file the designer may write
  // lies in it.
  EXPECT_TRUE(fs::is_directory(desk.ws.path / ".pelko/ui"));
  EXPECT_EQ(desk.wait_told(designer->id, 1),
            Strings{"Ticket T-1: " + title + "\n\n" + request +
                    "\n\nYou work in the project folder; you may only write "
                    ".pelko/ui/index.html.\n\n" +
                    std::string(workflow::kUiGuide) + " When done, call submit_report."});
  auto session = desk.registered(designer->id);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->ui);

  // The designer has no controller: the page goes to the project manager, unchecked.
  ASSERT_TRUE(desk.reaches("T-1", TaskStatus::Review));
  // The script only answers with text and submits no report, so the text of the answer becomes the
  // report.
  EXPECT_EQ(desk.ticket("T-1").report, "Page saved.");
  EXPECT_EQ(desk.wait_told("chef", 1).size(), 1u);
}

// A cancel stops the sessions working on the ticket, and only those.
TEST(TicketTools, CancelStopsTheSessionsOnTheTicket) {
  TicketDesk desk;
  desk.fake.for_agent(desk.dev.id, ClaudeScript().turn(test::stuck_turn()));
  desk.plan();
  desk.run(desk.core.start(desk.ws.id, "T-1", std::nullopt, false));
  // Wait until the turn is really running. Otherwise the cancel could come before there is any
  // work to stop.
  ASSERT_TRUE(eventually([&] { return desk.status_is(desk.dev.id, AgentState::Working); }));
  // Its reviewer-to-be works on another ticket.
  SessionSpec spec;
  spec.workdir = desk.ws.path;
  auto other = desk.run(start_session(desk.core, desk.current(), desk.controller.id, spec));
  // This ties the controller's session to T-5, which is not T-1, the ticket about to be cancelled.
  // The id is held by the session, and no such ticket is planned here.
  other->begin_task("T-5");
  // The controller is now the reviewer of T-1 while her session works on T-5. Cancel must
  // therefore choose sessions by the ticket they work on, not by who is named on the ticket.
  desk.ws.memory().update_task("T-1", task_change::StartReview{desk.controller.id});
  // Keep a hold on Ada's session now: after the cancel it is no longer registered, and its exit
  // still has to be awaited.
  auto working = desk.registered(desk.dev.id);

  EXPECT_EQ(desk.run(desk.core.cancel(desk.ws.id, "t-1")), "t-1 cancelled.");
  EXPECT_EQ(desk.ticket("T-1").status, TaskStatus::Cancelled);
  EXPECT_EQ(desk.announced("T-1").back().status, TaskStatus::Cancelled);
  EXPECT_EQ(desk.registered(desk.dev.id), nullptr);
  EXPECT_TRUE(desk.status_is(desk.dev.id, AgentState::Stopped));
  EXPECT_EQ(desk.registered(desk.controller.id), other);
  // The stopped turn runs no ticket step: nobody is told, nothing else changes.
  desk.run(working->idle.wait_exit());
  // These checks come after the stopped turn has exited, because a late ticket step would only
  // show by then.
  EXPECT_EQ(desk.ticket("T-1").status, TaskStatus::Cancelled);
  EXPECT_TRUE(desk.told("chef").empty());
  EXPECT_TRUE(desk.chat_of("system").empty());
  other->end_task();
}

TEST(TicketTools, CancelNamesTheUncommittedChanges) {
  TicketDesk desk;
  desk.git_init();
  desk.sh("echo changed > a.txt && echo new > new.txt && echo other > other.txt");
  desk.plan();
  // Only a.txt and new.txt are recorded on the ticket. other.txt is just as uncommitted, but it
  // must not appear in the answer.
  desk.ws.memory().update_task("T-1", task_change::TurnRecorded{"r", {"a.txt", "new.txt"}});
  // A ticket that is already done can still be cancelled.
  desk.ws.memory().update_task("T-1", task_change::SetStatus{TaskStatus::Done});
  EXPECT_EQ(desk.run(desk.core.cancel(desk.ws.id, "T-1")),
            "T-1 cancelled. Its uncommitted changes stay in the folder:\nM a.txt\n?? new.txt\n"
            "Revert them with `git checkout -- <files>` (and delete new files) if they must not "
            "stay.");
  EXPECT_EQ(desk.ticket("T-1").status, TaskStatus::Cancelled);
  // Cancel only names the changes. Both files keep their content.
  EXPECT_EQ(desk.sh("cat a.txt new.txt"), "changed\nnew\n");
}

TEST(TicketTools, IntegrateCommitsAndReworkSendsBack) {
  TicketDesk desk;
  desk.git_init();
  desk.fake.for_agent(desk.dev.id, ClaudeScript().turn(test::stuck_turn()));
  // Takes a new ticket to review by writing each change straight to the memory, so no session
  // starts. The stored review asks for changes, yet integrate accepts the ticket below: it goes by
  // the status, not by the verdict.
  auto in_review = [&](const std::string& title, Strings files) {
    Task t = desk.plan(title, "Brief of " + title + ".");
    desk.ws.memory().update_task(t.id, task_change::Start{desk.dev.id});
    desk.ws.memory().update_task(t.id, task_change::TurnRecorded{"Report of " + title, files});
    desk.ws.memory().update_task(t.id, task_change::StartReview{desk.controller.id});
    desk.ws.memory().update_task(t.id, task_change::Review{"VERDICT: CHANGES REQUESTED more"});
    return desk.ws.memory().update_task(t.id, task_change::SetStatus{TaskStatus::Review});
  };
  desk.sh("echo b > b.txt");
  in_review("fix: add b", {"b.txt"});
  in_review("Outside", {"../outside.txt"});
  in_review("Again", {});

  EXPECT_EQ(desk.core.integrate(desk.ws.id, "t-1"), "t-1 integrated: 1 file committed.");
  EXPECT_EQ(desk.ticket("T-1").status, TaskStatus::Done);
  // The title already begins with "fix:", so it is kept as it is. A plain title gets "feat:" in
  // front, as the CommitTicket test shows. The suffix uses the stored id T-1 although the call
  // said t-1.
  EXPECT_EQ(desk.sh("git log -1 --format=%s"), "fix: add b (T-1)\n");
  // A commit that fails leaves the ticket in review.
  try {
    desk.core.integrate(desk.ws.id, "T-2");
    ADD_FAILURE() << "integrated a file outside the project";
  } catch (const Error& e) {
    // rfind with position 0 tests for a prefix. What follows is git's own wording, which is left
    // open. The path lies outside the repository, so `git add` already fails and no commit is
    // tried.
    EXPECT_EQ(e.message().rfind("git add -A -- ../outside.txt : ", 0), 0u) << e.message();
  }
  EXPECT_EQ(desk.ticket("T-2").status, TaskStatus::Review);

  EXPECT_EQ(desk.run(desk.core.rework(desk.ws.id, "t-3", "Say more.")), "t-3 sent back to Ada.");
  Task back = desk.ticket("T-3");
  EXPECT_EQ(back.status, TaskStatus::InProgress);
  EXPECT_EQ(back.reworks, 1u);
  // A rework empties the report, the reviewer and the review, so the next round starts afresh. The
  // old report lives on only as a quote in the message to Ada, and the old review is not quoted at
  // all.
  EXPECT_EQ(back.report, std::nullopt);
  EXPECT_EQ(back.reviewer, std::nullopt);
  EXPECT_EQ(back.review, std::nullopt);
  EXPECT_EQ(desk.wait_told(desk.dev.id, 1),
            Strings{"Ticket T-3: Again — rework requested.\n\nOriginal brief:\nBrief of Again.\n\n"
                    "Your previous report:\nReport of Again\n\nFeedback:\nSay more.\n\nYour "
                    "previous work is already in the project folder. When done, call "
                    "submit_report."});
  EXPECT_EQ(desk.registered(desk.dev.id)->task(), "T-3");
  desk.run(desk.core.cancel(desk.ws.id, "T-3"));
}

// The ticket tools as the project manager calls them through the tool endpoint's dispatch.
TEST(TicketTools, ToolCallsWordTheirResults) {
  TicketDesk desk;
  desk.fake.script(ClaudeScript().turn(test::stuck_turn()));
  // Returns either the tool's answer or the exception's text after "error: ", so that both
  // outcomes can be compared as plain strings. The arguments are moved into the call and the
  // caller is always the project manager.
  auto call = [&](const std::string& tool, Json args) {
    try {
      return desk.run(desk.core.call_tool(Caller{desk.ws.id, "chef"}, tool, std::move(args)));
    } catch (const std::exception& e) {
      return "error: " + display(e);
    }
  };
  // The tool tidies loose input: spaces around the title are dropped, "ada" finds Ada, and the
  // estimate may be a number written as text.
  EXPECT_EQ(call("plan", {{"title", " Login "}, {"brief", "B"}, {"assignee", "ada"}, {"estimate", "30"}}),
            "T-1 added to the backlog.");
  EXPECT_EQ(desk.ticket("T-1").title, "Login");
  EXPECT_EQ(desk.ticket("T-1").estimate_minutes, 30u);
  EXPECT_EQ(call("start", {{"task", " t-1 "}}), "T-1 started by Ada.");
  EXPECT_EQ(call("delegate", {{"assignee", "Ada"}, {"title", "Logout"}, {"brief", "B"}, {"estimate", 0}}),
            "T-2 created and assigned. You will get a [Pelko] message when it is done.");
  // The estimate of 0 was raised to 1, the smallest value kept here.
  EXPECT_EQ(desk.ticket("T-2").estimate_minutes, 1u);
  EXPECT_NE(desk.ticket("T-2").assignee, desk.dev.id);  // Ada was busy with T-1
  EXPECT_EQ(call("app_ui", {{"request", "A dark home screen"}}),
            "T-3 given to the designer. The page is published as soon as it is saved; you will "
            "get a [Pelko] message when it is done.");
  EXPECT_EQ(desk.ticket("T-3").title, "Interface: A dark home screen");
  EXPECT_EQ(call("integrate", {{"task", "T-3"}}), "error: T-3 is not in review");
  EXPECT_EQ(call("rework", {{"task", "T-3"}, {"feedback", "x"}}), "error: T-3 is not in review");
  // All three tickets are cancelled before the designer is removed, so that she leaves with no
  // ticket in hand.
  for (const char* id : {"T-1", "T-2", "T-3"})
    EXPECT_EQ(call("cancel", {{"task", id}}), std::string(id) + " cancelled.");

  desk.run(desk.core.remove_agent(desk.ws.id, workflow::designer_of(desk.current())->id));
  // Without a designer the request is refused. Nobody is hired for it, unlike the start on a busy
  // assignee, which brings in a colleague.
  EXPECT_EQ(call("app_ui", {{"request", "x"}}), "error: nobody has the designer skill: hire one first");
}

// Only the ticket's own files go into its commit, under Pelko's name, whatever else is staged
// and whatever hook the repository has.
TEST(CommitTicket, CommitsOnlyTheTicketsFiles) {
  TicketDesk desk;
  Task t = desk.plan("Add two files");
  // t is a local copy and the files are set on it alone. commit_ticket goes by the ticket it is
  // given, so nothing has to be stored first.
  t.files = {"x.txt", "dir/y.txt"};
  EXPECT_EQ(desk.core.commit_ticket(desk.current(), t), "not a git repository, nothing committed");

  desk.git_init();
  // Each hook would create the file `hooked` and then abort the commit with exit code 1.
  // staged.txt is put in the index beforehand to show whether foreign staged files slip into the
  // commit.
  desk.sh("mkdir dir && echo x > x.txt && echo y > dir/y.txt && echo s > staged.txt && "
          "git add staged.txt && printf '#!/bin/sh\\ntouch hooked\\nexit 1\\n' > "
          ".git/hooks/pre-commit && chmod +x .git/hooks/pre-commit && cp .git/hooks/pre-commit "
          ".git/hooks/commit-msg");
  EXPECT_EQ(desk.core.commit_ticket(desk.current(), t), "2 files committed");
  EXPECT_EQ(desk.sh("git log -1 --format='%an <%ae>|%cn|%s'"),
            "Pelko <pelko@pelko.invalid>|Pelko|feat: Add two files (T-1)\n");
  EXPECT_EQ(desk.sh("git show --name-only --format= HEAD"), "dir/y.txt\nx.txt\n");
  // staged.txt is still staged, so the commit neither took it along nor reset the index.
  EXPECT_EQ(desk.sh("git diff --cached --name-only"), "staged.txt\n");
  EXPECT_FALSE(fs::exists(desk.ws.path / "hooked"));

  // A second call with the same files makes no empty commit and is not an error. It only says that
  // there was nothing to do.
  EXPECT_EQ(desk.core.commit_ticket(desk.current(), t),
            "the files were already committed or unchanged");
  t.files = {"x.txt"};
  desk.sh("echo more >> x.txt");
  EXPECT_EQ(desk.core.commit_ticket(desk.current(), t), "1 file committed");
  t.files = {};
  EXPECT_EQ(desk.core.commit_ticket(desk.current(), t), "no file edit recorded, nothing committed");
}

TEST(TasksChanged, AnnouncesTheStoredTicketOnlyForAnOpenWorkspace) {
  TicketDesk desk;
  desk.plan();
  // This write bypasses the core, so nothing is announced and the core's cached ticket still has
  // the old status.
  desk.ws.memory().update_task("T-1", task_change::Start{desk.dev.id});
  // Planning has already sent events, so the counts are taken here and later compared with their
  // growth.
  std::size_t before = desk.events<event::TaskUpdated>().size();
  std::size_t boards = desk.lives<live::PointUpdated>().size();
  desk.core.tasks_changed("nope", "T-1");
  // The id must be exact here: "t-1" announces nothing, although start, cancel and integrate
  // accept it.
  desk.core.tasks_changed(desk.ws.id, "t-1");
  EXPECT_EQ(desk.events<event::TaskUpdated>().size(), before);
  EXPECT_EQ(desk.lives<live::PointUpdated>().size(), boards);
  // The cached tickets were reloaded all the same.
  EXPECT_EQ(desk.current().tasks.at(0).status, TaskStatus::InProgress);

  desk.core.tasks_changed(desk.ws.id, "T-1");
  auto last = desk.events<event::TaskUpdated>().back();
  EXPECT_EQ(last.task, desk.ticket("T-1"));
  EXPECT_EQ(last.assignee_name, "Ada");
  // One call moves the board by exactly one update.
  EXPECT_EQ(desk.lives<live::PointUpdated>().size(), boards + 1);
}

TEST(HandOver, TheProjectManagerGetsTheReportReviewAndChanges) {
  TicketDesk desk;
  desk.git_init();
  Task t = desk.plan();
  t.report = "All done.";
  t.review = "Looks fine";  // no reviewer: no review part
  t.files = {"a.txt"};      // committed and unchanged: no changes part
  // With an error the message says that the ticket failed and why. With nullopt, as in the second
  // call, it says that the ticket is ready for a decision.
  desk.run(desk.core.hand_to_chef(std::string("API error"), desk.current(), t));
  // Naming the reviewer brings in the review part, and the edit of a.txt on the next line brings
  // in the changes part. The second message therefore has both and the first has neither.
  t.reviewer = desk.controller.id;
  desk.sh("echo changed > a.txt");
  desk.run(desk.core.hand_to_chef(std::nullopt, desk.current(), t));
  EXPECT_EQ(desk.wait_told("chef", 2),
            (Strings{"[Pelko] Ticket T-1 \"Add hello\" by Ada failed (API error).\nReport:\nAll "
                     "done." +
                         kDecide,
                     "[Pelko] Ticket T-1 \"Add hello\" by Ada is ready for your decision.\nReport:"
                     "\nAll done.\nReview by " +
                         desk.controller.name + ":\nLooks fine\nUncommitted changes:\nM a.txt" +
                         kDecide}));
}

}  // namespace
}  // namespace pelko
