// Agents' permission requests: what they show, the answers, the time-out, unknown ids, and
// requests whose waiting task is cancelled or destroyed before the answer.
#include "core/approvals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/core.hpp"
#include "support/agents_fixture.hpp"
#include "support/errors.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::error_of;
using test::eventually;

// Both kinds of refused answer, an id that never existed and one already resolved, are expected to
// give this same text.
constexpr std::string_view kUnknown = "demande inconnue ou déjà traitée";

// A string `command` wins over `file_path`; a `command` of another type (here 5) is passed over;
// with neither, the whole input is dumped as JSON, null and arrays included. The cap is 500
// characters, not bytes: 499 'a' plus "éé" makes 501 characters and comes back as 499 'a' plus one
// "é", which is 501 bytes.
TEST(ApprovalSummary, CommandThenPathThenTheWholeInput) {
  std::string long_path(600, 'p');
  struct Case {
    Json input;
    std::string summary;
  } cases[] = {
      {Json{{"command", "git push"}, {"file_path", "a.txt"}}, "git push"},
      {Json{{"file_path", "src/main.rs"}}, "src/main.rs"},
      {Json{{"command", 5}, {"file_path", "b.txt"}}, "b.txt"},
      {Json{{"url", "https://x"}, {"n", 1}}, R"({"n":1,"url":"https://x"})"},
      {Json(nullptr), "null"},
      {Json{{"command", std::string(499, 'a') + "éé"}}, std::string(499, 'a') + "é"},
      {Json{{"file_path", long_path}}, std::string(500, 'p')},
      {Json::array({1, 2}), "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(approvals::summary(c.input), c.summary) << c.input.dump();
}

TEST(ApprovalSummary, ThePermissionToolAnswers) {
  Json input{{"command", "ls"}, {"b", {1, 2}}};
  // The comparison is on exact text, so key order counts: `command` is put in first, yet `b` is
  // expected first.
  EXPECT_EQ(approvals::prompt_result(true, input),
            R"({"behavior":"allow","updatedInput":{"b":[1,2],"command":"ls"}})");
  // An approval without a known input still carries `updatedInput`, as an empty object.
  EXPECT_EQ(approvals::prompt_result(true, std::nullopt),
            R"({"behavior":"allow","updatedInput":{}})");
  std::string denial =
      R"({"behavior":"deny","message":"The user refused (or did not answer). Do not retry; find another way or report it."})";
  // A denial reads the same with or without an input, so nothing of the refused command is echoed
  // back.
  EXPECT_EQ(approvals::prompt_result(false, input), denial);
  EXPECT_EQ(approvals::prompt_result(false, std::nullopt), denial);
}

struct Approvals : test::AgentsRig {
  // Returns at once with a future; the request runs on the rig's io_context under a strand of its
  // own, which leaves the test thread free to list it and answer it.
  std::future<bool> ask(Json input, std::chrono::steady_clock::duration wait = approvals::kWait) {
    return asio::co_spawn(asio::make_strand(io),
                          core.request_approval(ws.id, "chef", "Bash", std::move(input), wait),
                          asio::use_future);
  }
  // The one pending request, once it is listed.
  Approval pending() {
    EXPECT_TRUE(eventually([&] { return core.pending_approvals().size() == 1; }));
    // If the wait above failed with nothing listed, at() throws here instead of reading past the
    // end of an empty list.
    return core.pending_approvals().at(0);
  }
  // get() empties the future, so this can be called once for each request.
  static bool result(std::future<bool>& f) {
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  // What every request leaves once it is over, whichever way it ended.
  void expect_resolved(const Approval& a, bool allowed) {
    // The lists below are compared whole, over the rig's entire life, and the command text is
    // fixed. Only a test whose single request is `git push` by "chef" can call this.
    EXPECT_TRUE(core.pending_approvals().empty());
    auto resolved = lives<live::ApprovalResolved>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0], (live::ApprovalResolved{ws.id, a.id, allowed}));
    EXPECT_EQ(chat_of("system"),
              (std::vector<std::string>{"🔐 " + name("chef") + " demande l'autorisation : git push",
                                        (allowed ? "✅ Autorisé : " : "⛔ Refusé : ") +
                                            std::string("git push")}));
    // The waiting detail is set and then cleared: a second entry without a value must follow, or
    // the agent would still look blocked after the answer.
    EXPECT_EQ(details("chef"),
              (std::vector<std::optional<std::string>>{"attend votre autorisation", std::nullopt}));
    EXPECT_EQ(status("chef"), (AgentStatus{AgentState::Working, std::nullopt}));
    // A resolved id is forgotten, so a late or repeated answer fails like an unknown one.
    EXPECT_EQ(error_of([&] { core.answer_approval(a.id, true); }), kUnknown);
  }
};

TEST(Approval, TheUsersAnswerIsTheResult) {
  for (bool allow : {true, false}) {
    // A new rig for each answer, because expect_resolved accepts exactly one resolved notice and
    // two system lines.
    Approvals t;
    auto answer = t.ask(Json{{"command", "git push"}});
    Approval a = t.pending();
    EXPECT_EQ(a.workspace_id, t.ws.id);
    EXPECT_EQ(a.agent_id, "chef");
    EXPECT_EQ(a.agent_name, t.name("chef"));
    EXPECT_EQ(a.tool, "Bash");
    EXPECT_EQ(a.summary, "git push");
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_GT(a.created_at, 0u);
    // The live notice carries the same approval as the pending list, so a client can act on
    // either.
    EXPECT_EQ(t.lives<live::ApprovalRequested>(), std::vector{live::ApprovalRequested{a}});
    EXPECT_EQ(t.status("chef"), (AgentStatus{AgentState::Working, "attend votre autorisation"}));

    t.core.answer_approval(a.id, allow);
    EXPECT_EQ(Approvals::result(answer), allow);
    t.expect_resolved(a, allow);
  }
}

TEST(Approval, NoAnswerInTimeIsARefusal) {
  Approvals t;
  // With 1ms the request may be over before pending() could see it, so the approval is taken from
  // the recorded notice instead.
  auto answer = t.ask(Json{{"command", "git push"}}, 1ms);
  EXPECT_FALSE(Approvals::result(answer));
  auto requested = t.lives<live::ApprovalRequested>();
  ASSERT_EQ(requested.size(), 1u);
  t.expect_resolved(requested[0].approval, false);
}

TEST(Approval, AnUnknownIdIsRefused) {
  Approvals t;
  EXPECT_EQ(error_of([&] { t.core.answer_approval("nope", true); }), kUnknown);
  // Several requests wait side by side, oldest first; answering one leaves the other.
  auto first = t.ask(Json{{"command", "git push"}});
  // Waiting for the first to be listed before asking the second is what makes "oldest first"
  // certain below.
  Approval a = t.pending();
  auto second = t.ask(Json{{"file_path", "x"}});
  ASSERT_TRUE(eventually([&] { return t.core.pending_approvals().size() == 2; }));
  auto listed = t.core.pending_approvals();
  EXPECT_EQ(listed[0].id, a.id);
  // Not a strict comparison: two requests made close together may have the same timestamp.
  EXPECT_LE(listed[0].created_at, listed[1].created_at);
  // The newer one is answered first, which shows that the id picks the request and not its place
  // in the list.
  t.core.answer_approval(listed[1].id, true);
  EXPECT_TRUE(Approvals::result(second));
  EXPECT_EQ(t.core.pending_approvals(), std::vector{a});
  // Also ends the wait that is left, so no request is still open when the rig goes.
  t.core.answer_approval(a.id, false);
  EXPECT_FALSE(Approvals::result(first));
}

TEST(Approval, ACancelledWaitIsResolvedAsRefusedAtOnce) {
  Approvals t;
  asio::cancellation_signal cancel;
  // The strand is named here, unlike in ask(), because the cancellation has to be sent from it
  // too.
  auto strand = asio::make_strand(t.io);
  auto answer = asio::co_spawn(
      strand, t.core.request_approval(t.ws.id, "chef", "Bash", Json{{"command", "git push"}}),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  Approval a = t.pending();
  // A cancellation signal is not thread-safe, so it is emitted on the coroutine's strand and not
  // from the test thread. `terminal` is the type that a spawned coroutine reacts to by default.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  // Either ending is accepted, a plain refusal or operation_aborted; what must hold in both is the
  // clean-up checked afterwards.
  try {
    EXPECT_FALSE(answer.get());
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  t.expect_resolved(a, false);
}

TEST(Approval, ADestroyedWaitIsResolvedAsRefused) {
  Approvals t;
  // A separate context that no thread runs, so the test alone decides how far the coroutine gets
  // and when it dies.
  auto own = std::make_unique<asio::io_context>();
  asio::co_spawn(*own,
                 t.core.request_approval(t.ws.id, "chef", "Bash", Json{{"command", "git push"}}),
                 asio::detached);
  own->poll();  // up to the wait
  Approval a = t.pending();
  // Destroying the context destroys the suspended coroutine without resuming it. The refusal can
  // then only come from destructors, not from code placed after the wait.
  own.reset();  // the waiting coroutine goes with its runtime
  t.expect_resolved(a, false);
}

}  // namespace
}  // namespace pelko
