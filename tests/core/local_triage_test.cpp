// System one: its pure helpers, the runner of model jobs, and the triage of chat messages with
// deterministic tiny models in front of the fake agent CLI.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/local_model.hpp"
#include "core/local_triage.hpp"
#include "core/skills.hpp"
#include "support/agents_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/stand_ins.hpp"
#include "support/tiny_model.hpp"

namespace pelko {
namespace {

using test::ClaudeScript;
using test::eventually;

// NaN compares false with everything, itself included. The tables below use it to pin that a NaN
// cannot win in best_of, that judge treats it as a request, and that the log writes it as null.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The heading is optional, and a repeated one is stripped too: "# Route# Route  Sort." leaves
// "Sort.". The section ends at the next line that starts with "# ", so in "Intro\n# Route\nSort."
// a late Route heading closes the section and only "Intro" is kept. "#Not a heading" lacks the
// space after the sign and stays in the text.
TEST(RouteSection, KeepsTheFirstSectionWithoutItsRouteHeading) {
  struct Case {
    std::string prompt, section;
  };
  const Case cases[] = {
      {"# Route\nSort.\n\nWhen in doubt: REQUEST.", "Sort.\n\nWhen in doubt: REQUEST."},
      {"# Route# Route  Sort.\n# Other\nignored\n# More", "Sort."},
      {"Intro\n# Route\nSort.", "Intro"},
      {"  Sort.\n#Not a heading\n", "Sort.\n#Not a heading"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(local::route_section(c.prompt), c.section) << c.prompt;
}

// Pins the start, the end and the length of the shipped text. 25 line breaks mean 26 lines with no
// trailing newline, so adding or removing a line in the built-in skill has to be matched here.
TEST(RouteSection, OfTheBuiltInSkillIsItsTextAfterTheHeading) {
  std::string text = skills::builtin_text(skills::builtin("system-one"));
  std::string section = local::route_section(text);
  EXPECT_EQ(section.rfind("You sort the messages a user sends", 0), 0u);
  EXPECT_TRUE(section.ends_with("\"Fais le point avec Voru sur la latence\" -> REQUEST\n"
                                "When in doubt: REQUEST."));
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 25);
}

// Only the outer blanks go; the accents and the space inside the message stay as typed. The prompt
// stops right after "Label:", so the next thing the model writes is the label itself.
TEST(Routed, QuotesTheTrimmedMessage) {
  EXPECT_EQ(local::routed("  Ça avance ?\n"), "Message: \"Ça avance ?\"\nLabel:");
}

// The positions stand for STOP, STATUS and REQUEST, in that order. The search starts from STOP at
// 0 and moves on only for a strictly greater value, so {0.2, 0.4, 0.4} gives STATUS, the earlier
// of the two equals. With nothing but NaN, with zeros or with an empty list the start value is
// what comes out.
TEST(BestOf, TakesTheFirstStrictlyGreatestAndNeverANaN) {
  struct Case {
    std::vector<float> p;
    std::string label;
    float best;
  };
  const Case cases[] = {
      {{0.1f, 0.7f, 0.2f}, "STATUS", 0.7f},
      {{0.4f, 0.4f, 0.2f}, "STOP", 0.4f},
      {{0.2f, 0.4f, 0.4f}, "STATUS", 0.4f},
      {{kNaN, 0.3f, 0.7f}, "REQUEST", 0.7f},
      {{kNaN, kNaN, kNaN}, "STOP", 0.0f},
      {{0, 0, 0}, "STOP", 0.0f},
      {{}, "STOP", 0.0f},
  };
  for (const auto& c : cases) {
    auto [label, best] = local::best_of(c.p);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(best, c.best);
  }
}

// A label counts from its threshold on, inclusive: 0.6f for STATUS and 0.8f for STOP.
// std::nextafter gives the closest float below, which already falls back to Request. NaN fails the
// comparison and ends there too, so a doubtful message is handled as a request and not dropped or
// taken for a stop.
TEST(Judge, AppliesEachLabelsThresholdInThirtyTwoBits) {
  using local::Verdict;
  struct Case {
    std::string label;
    float p;
    Verdict verdict;
  };
  const Case cases[] = {
      {"STATUS", 0.6f, Verdict::Status},
      {"STATUS", std::nextafter(0.6f, 0.0f), Verdict::Request},
      {"STOP", 0.8f, Verdict::Stop},
      {"STOP", std::nextafter(0.8f, 0.0f), Verdict::Request},
      {"STOP", kNaN, Verdict::Request},
      {"REQUEST", 1.0f, Verdict::Request},
  };
  for (const auto& c : cases) EXPECT_EQ(local::judge(c.label, c.p), c.verdict) << c.label << c.p;
}

// Sets the fields the status reply speaks of and leaves the others at their defaults. The due time
// is in milliseconds on the same clock as the `now` given to status_reply; without one, the ticket
// is spoken with no time in brackets.
PointTask row(std::string id, std::string title, std::string name,
              std::optional<std::uint64_t> due = std::nullopt) {
  PointTask t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.assignee_name = std::move(name);
  t.due_at = due;
  return t;
}

// Numbers the tickets from 1, so rows(2) holds T-1 "t1" and T-2 "t2", both Ana's. The expected
// texts in StatusReply count on these names.
std::vector<PointTask> rows(int n) {
  std::vector<PointTask> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(row("T-" + std::to_string(i), "t" + std::to_string(i), "Ana"));
  return out;
}

// The reply names at most three tickets in progress and counts the rest: five give "et 2 autres",
// four give the singular "et 1 autre". Tickets still to do are counted, not named. French is
// spoken for "fr", while "de" gets English.
TEST(StatusReply, SpeaksTheBoardInTheTeamsLanguage) {
  const std::uint64_t now = 1'000'000'000;
  struct Case {
    std::string name;
    Point board;
    std::string language, reply;
  };
  Point summary;
  summary.summary = Summary{"  Tout avance bien...  ", 1};
  summary.todo = rows(1);
  Point five;
  five.in_progress = rows(5);
  five.todo = rows(2);
  Point four;
  four.in_progress = rows(4);
  Point due;
  // Minutes are cut toward zero: 90,000 ms ahead is 1.5 minutes and reads as 1, and 30,000 ms ago
  // still reads as 0. At 61,000 ms ago a full minute has passed and the ticket is called late.
  due.in_progress = {row("T-1", "a", "Ana", now + 90'000), row("T-2", "b", "Ana", now - 30'000),
                     row("T-3", "c", "Ana", now - 61'000)};
  Point waiting;
  // These two due times, one ahead and one ten minutes past, are set to show that they are left
  // out: times are spoken for tickets in progress, not for those in review or blocked.
  waiting.review = {row("T-4", "d", "Bo", now + 600'000)};
  waiting.blocked = {row("T-5", "e", "Bo", now - 600'000)};
  waiting.todo = rows(2);

  const std::string list3 = "T-1 « t1 » par Ana, T-2 « t2 » par Ana, T-3 « t3 » par Ana";
  const Case cases[] = {
      {"empty", {}, "fr", "Rien n'est en cours."},
      {"empty english", {}, "de", "Nothing is in progress."},
      {"summary", summary, "fr", "Tout avance bien. Rien n'est en cours. 1 ticket à faire ensuite."},
      {"five", five, "fr", "En cours : " + list3 + " et 2 autres. 2 tickets à faire ensuite."},
      {"four", four, "fr", "En cours : " + list3 + " et 1 autre."},
      {"five english", five, "en",
       "In progress: T-1 « t1 » by Ana, T-2 « t2 » by Ana, T-3 « t3 » by Ana and 2 more. "
       "2 tickets to do next."},
      {"due", due, "fr",
       "En cours : T-1 « a » par Ana (prévu dans 1 min), T-2 « b » par Ana (prévu dans 0 min), "
       "T-3 « c » par Ana (en retard)."},
      {"due english", due, "en",
       "In progress: T-1 « a » by Ana (due in 1 min), T-2 « b » by Ana (due in 0 min), "
       "T-3 « c » by Ana (late)."},
      {"waiting", waiting, "fr",
       "Rien n'est en cours. À valider : T-4 « d » par Bo. Bloqué : T-5 « e » par Bo. "
       "2 tickets à faire ensuite."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local::status_reply(c.board, c.language, now), c.reply) << c.name;
}

// The probabilities are written as a list of pairs, which keeps the order of the labels. JSON has
// no NaN, so that value goes out as null, and the line break inside the message is escaped, which
// keeps the record on one line of the file.
TEST(LogLine, IsOneCompactRecordInDeclaredOrder) {
  LogLine line{1'700'000'000'123, "w-1", "Ça \"va\" ?\n", "STATUS", 0.6f,
               {{"STOP", 0.1f}, {"STATUS", 0.6f}, {"REQUEST", kNaN}}, "answered"};
  EXPECT_EQ(line.to_json(),
            "{\"ts\":1700000000123,\"workspaceId\":\"w-1\",\"text\":\"Ça \\\"va\\\" ?\\n\","
            "\"verdict\":\"STATUS\",\"confidence\":0.6,\"probabilities\":[[\"STOP\",0.1],"
            "[\"STATUS\",0.6],[\"REQUEST\",null]],\"action\":\"answered\"}");
  // Floats are written with the fewest digits that read back as the same float. Widened to double
  // first, one third would come out as 0.3333333432674408 and 0.6f would not be a plain 0.6.
  line.confidence = 1.0f / 3.0f;
  line.probabilities = {{"STOP", 2.0611537e-09f}};
  EXPECT_NE(line.to_json().find("\"confidence\":0.33333334,\"probabilities\":[[\"STOP\","
                                "2.0611537e-09]]"),
            std::string::npos)
      << line.to_json();
}

// A core with the fake agent CLI, and a tiny model put in its slot on demand.
struct Triaging : test::AgentsRig {
  test::LogCapture log{"pelko_core::local"};

  using AgentsRig::AgentsRig;
  // Members of this struct are destroyed before the AgentsRig base, so `log` would be gone while
  // the base still had threads running. Sessions and threads are therefore stopped here first, and
  // the model is dropped once they no longer work with it.
  ~Triaging() {
    stop_sessions();
    stop_threads();
    core.inner().local.model.reset();
  }

  // Builds a model whose next word is `piece`, whatever the prompt; U+2581 is the mark that
  // SentencePiece vocabularies use for a leading space. The slot is emptied under the mutex, the
  // file is loaded without it, and the new model is moved in under it again. In between, a message
  // would find no model.
  void load(const std::string& piece) {
    auto path = test::cached_tiny_model(piece, test::predicting("\u2581" + piece, 20));
    {
      std::lock_guard lock(core.inner().local.model_mutex);
      core.inner().local.model.reset();  // one model in the process at a time
    }
    auto model = std::make_shared<LocalModel>(LocalModel::load(path, false));
    std::lock_guard lock(core.inner().local.model_mutex);
    core.inner().local.model = std::move(model);
  }

  Event say(const std::string& text, std::vector<std::string> attachments = {}) {
    return run(ask(core, ws.id, text, std::move(attachments), "Desktop"));
  }
  std::vector<std::string> chat() {
    std::vector<std::string> lines;
    for (const auto& m : events<event::ChatMessage>())
      lines.push_back(m.author_id + "/" + m.author_name + ": " + m.text);
    return lines;
  }
  // Reads the decision log back, one JSON value per line. A missing file counts as no decisions,
  // which is how the tests see that a message was never looked at.
  std::vector<Json> decisions() const {
    std::vector<Json> out;
    auto path = core.config_dir() / "system-one.jsonl";
    if (!std::filesystem::exists(path)) return out;
    std::string text = test::read_text(path);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      out.push_back(Json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
};

// Both failures give nullopt, so a caller falls back the same way, but they differ in the log. An
// empty slot is a normal state and stays silent; a job that throws leaves a warning with the outer
// context first and its cause after it.
TEST(LocalRun, GivesNothingWithoutAModelOrWhenTheJobFails) {
  Triaging t;
  std::function<std::string(const LocalModel&)> ok = [](const LocalModel&) { return "ok"; };
  EXPECT_EQ(t.run(t.core.local_run(ok)), std::nullopt);
  EXPECT_TRUE(t.log.lines().empty());

  t.load("REQUEST");
  EXPECT_EQ(t.run(t.core.local_run(ok)), "ok");
  std::function<std::string(const LocalModel&)> failing = [](const LocalModel&) -> std::string {
    throw Error("lecture", Error("disque plein"));
  };
  EXPECT_EQ(t.run(t.core.local_run(failing)), std::nullopt);
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{"WARN system one: lecture: disque plein"});
}

TEST(LocalRun, ASlowJobFreesTheLockAtItsTimeOutAndRunsOnWithItsModel) {
  Triaging t;
  t.load("REQUEST");
  t.core.inner().local.job_timeout = std::chrono::milliseconds(50);
  std::promise<void> release;
  // The job blocks on this future until the test lets it go, so it overruns the 50 ms however fast
  // or slow the machine is.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false}, finished{false};
  std::function<std::string(const LocalModel&)> slow = [&](const LocalModel&) {
    started = true;
    released.wait();
    finished = true;
    return std::string("late");
  };
  EXPECT_EQ(t.run(t.core.local_run(slow)), std::nullopt);
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{"WARN system one: too slow, falling back"});
  // The guard that try_lock returns is a temporary and is released at the end of this statement;
  // kept alive, it would hold up the next job below.
  EXPECT_TRUE(t.core.inner().local.run_lock.try_lock().has_value());

  // The next job runs beside it; clearing the slot does not free the model the slow one holds.
  t.core.inner().local.job_timeout = std::chrono::seconds(30);
  std::function<std::string(const LocalModel& m)> quick = [](const LocalModel& m) {
    return m.complete("S", "U", 1);
  };
  EXPECT_EQ(t.run(t.core.local_run(quick)), "REQUEST");
  // A weak pointer watches the model without keeping it alive. Once the slot is cleared, the stuck
  // job is the one owner left, so the model must not have expired yet.
  std::weak_ptr<LocalModel> model = t.core.inner().local.model;
  t.core.inner().local.model.reset();
  EXPECT_TRUE(started);
  EXPECT_FALSE(finished);
  EXPECT_FALSE(model.expired());
  release.set_value();
  // The model is freed on the job's own thread, hence the wait. `finished` is set before the job
  // lets go of the model, so it can be checked straight afterwards. The wait also ensures that the
  // job is done with the locals it captured by reference.
  EXPECT_TRUE(eventually([&] { return model.expired(); }));
  EXPECT_TRUE(finished);
}

// The question and its answer both appear in the chat, yet no agent process starts: the reply
// comes from the empty board.
TEST(Triage, AStatusQuestionIsAnsweredFromTheBoardAndNotDelivered) {
  Triaging t;
  t.load("STATUS");
  t.say("Ça avance ?");
  EXPECT_EQ(t.chat(), (std::vector<std::string>{"user/Desktop: Ça avance ?",
                                                "system-one/Ridad: Rien n'est en cours."}));
  EXPECT_EQ(t.fake.starts(), 0);

  auto lines = t.decisions();
  ASSERT_EQ(lines.size(), 1u);
  const std::string text = test::read_text(t.core.config_dir() / "system-one.jsonl");
  EXPECT_EQ(text.rfind("{\"ts\":", 0), 0u);
  EXPECT_NE(text.find(",\"workspaceId\":\"" + t.ws.id +
                      "\",\"text\":\"Ça avance ?\",\"verdict\":\"STATUS\",\"confidence\":1,"
                      "\"probabilities\":[[\"STOP\","),
            std::string::npos)
      << text;
  // The probability of REQUEST is a tiny number that the test does not fix, so its text is taken
  // from the parsed record and the rest of the line is compared exactly.
  EXPECT_TRUE(text.ends_with("],[\"STATUS\",1],[\"REQUEST\"," +
                             lines[0]["probabilities"][2][1].dump() +
                             "]],\"action\":\"answered\"}\n"))
      << text;
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{
                               "DEBUG system one: \"Ça avance ?\" -> STATUS 1.00 -> answered"});
}

TEST(Triage, AStopInterruptsTheWorkingAgentsAndARequestIsDelivered) {
  Triaging t(ClaudeScript().turn(test::stuck_turn()).answer("Je m'en occupe."));
  t.say("Refais la doc");  // no model yet: delivered, and the turn hangs
  ASSERT_EQ(t.fake.wait_stdin_lines(1, 1).size(), 1u);
  EXPECT_TRUE(t.decisions().empty());

  t.load("STOP");
  t.say("On change de plan");
  auto input = t.fake.wait_stdin_lines(1, 2);
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(Json::parse(input[1])["type"], "control_request");
  ASSERT_TRUE(eventually([&] { return t.chat().size() == 3; }));
  EXPECT_EQ(t.chat()[2], "system/Pelko: " + t.name("chef") + " s'est arrêté.");

  t.load("REQUEST");
  t.say("Ajoute un bouton");
  input = t.fake.wait_stdin_lines(1, 3);
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(Json::parse(input[2])["message"]["content"], "Ajoute un bouton");

  auto lines = t.decisions();
  // Two records for three messages: the first one was sent before a model was loaded, so no
  // decision was made about it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["verdict"], "STOP");
  EXPECT_EQ(lines[0]["action"], "stop");
  EXPECT_EQ(lines[1]["verdict"], "REQUEST");
  EXPECT_EQ(lines[1]["action"], "request");
}

// The limit is 240 characters, not bytes: 240 "é" take 480 bytes and are still triaged, while one
// more sends the message straight to the agent. An attachment does the same, however short the
// text.
TEST(Triage, OnlyShortMessagesWithoutFilesAreLookedAt) {
  Triaging t(ClaudeScript().answer("Vu.").answer("Vu."));
  t.load("STATUS");
  // The tiny model's vocabulary spells the built-in instructions out letter by letter: a
  // project's own short text leaves room for the longest message on each label's sequence.
  std::filesystem::create_directories(t.ws.path / ".pelko/skills");
  test::write_text(t.ws.path / ".pelko/skills/system-one.md", "# Route\nSort the message.\n");
  std::string longest;
  for (int i = 0; i < 240; ++i) longest += "é";  // two bytes, one character
  t.say(longest);
  EXPECT_EQ(t.chat_of("system-one"), std::vector<std::string>{"Rien n'est en cours."});
  EXPECT_EQ(t.fake.starts(), 0);

  t.say(longest + "é");
  t.say("Ça avance ?", {"inbox/1-a.png"});
  // The two lines are the message that is too long and the one with a file. The model would have
  // called both STATUS, so the unchanged count of replies and decisions below shows that it was
  // not asked.
  EXPECT_EQ(t.fake.wait_stdin_lines(1, 2).size(), 2u);
  EXPECT_EQ(t.chat_of("system-one").size(), 1u);
  EXPECT_EQ(t.decisions().size(), 1u);
}

}  // namespace
}  // namespace pelko
