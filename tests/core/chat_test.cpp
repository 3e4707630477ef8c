// The user's chat message: recorded first, then a stop, or a delivery to the project manager
// with the attached files listed; a failed delivery is shown in the chat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "support/agents_fixture.hpp"
#include "support/stand_ins.hpp"

namespace pelko {
namespace {

using test::ClaudeScript;
using test::eventually;

// Compared word for word with the text given to the agent, so a change of wording there has to be
// made here too.
const std::string kAttached =
    "[Pelko] The user attached these files (paths relative to the project root; read them with "
    "the Read tool, it handles images and PDFs):";

// The shared rig, every session stopped at the end.
struct Chat : test::AgentsRig {
  using AgentsRig::AgentsRig;
  // Runs before the base class is destroyed, so the sessions are stopped while the core and the
  // rest of the rig still exist.
  ~Chat() { stop_sessions(); }

  // Runs the whole coroutine and gives back the event recorded for the message, not the agent's
  // answer, which may come later.
  Event say(const std::string& text, std::vector<std::string> attachments = {}) {
    return run(ask(core, ws.id, text, std::move(attachments), "Desktop"));
  }

  // The workspace's chat lines so far, as "author: text".
  std::vector<std::string> chat() const {
    std::vector<std::string> lines;
    for (const auto& e : core.events_since(0))
      if (auto* m = std::get_if<event::ChatMessage>(&e.body); m && e.workspace_id == ws.id)
        lines.push_back(m->author_id + ": " + m->text);
    return lines;
  }
  // Gives the first `count` lines sent to the given start of the fake program, numbered from 1. It
  // counts from the beginning each time, so a later call returns the earlier lines again. A user
  // message yields its text, another kind just its type, such as "control_request".
  std::vector<std::string> inputs(int start, std::size_t count) const {
    std::vector<std::string> texts;
    for (const auto& l : fake.wait_stdin_lines(start, count)) {
      Json v = Json::parse(l);
      texts.push_back(v["type"] == "user" ? v["message"]["content"].get<std::string>()
                                          : v["type"].get<std::string>());
    }
    return texts;
  }
};

TEST(WithAttachments, ListsTheFilesAfterTheText) {
  EXPECT_EQ(with_attachments("Regarde", {}), "Regarde");
  EXPECT_EQ(with_attachments("Regarde", {"inbox/1-a.png", "docs/b.pdf"}),
            "Regarde\n\n" + kAttached + "\n- inbox/1-a.png\n- docs/b.pdf");
  // An empty text gets a placeholder, so the message does not open with the file list alone.
  EXPECT_EQ(with_attachments("", {"inbox/1-a.png"}),
            "(fichiers joints)\n\n" + kAttached + "\n- inbox/1-a.png");
}

TEST(Ask, RefusesWhatCannotBeRecorded) {
  Chat c;
  {
    // The braces end `s` before the messages below are sent, so the test does not hold on to the
    // core's state while ask() uses it.
    auto s = c.core.state();
    s->workspaces.push_back(Workspace::unavailable("w-lost", "personal", c.root / "lost"));
  }
  struct Case {
    std::string workspace;
    std::string text;
    std::string error;
  };
  for (const auto& k : {Case{c.ws.id, " \n\t ", "message vide"},
                        Case{"nope", "Bonjour", "workspace inconnu : nope"},
                        Case{"w-lost", "Bonjour", "le dossier de lost est introuvable"}}) {
    SCOPED_TRACE(k.error);
    // Stays in place if nothing is thrown, so a message that is wrongly accepted fails the
    // comparison instead of passing unnoticed.
    std::string got = "no error";
    try {
      c.run(ask(c.core, k.workspace, k.text, {}, "Desktop"));
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, k.error);
  }
  // The three refusals come before anything is recorded or launched: no chat line and no process.
  EXPECT_TRUE(c.chat().empty());
  EXPECT_EQ(c.fake.starts(), 0);
}

TEST(Ask, RecordsTheMessageThenDeliversItToTheProjectManager) {
  Chat c(ClaudeScript().answer("Bien reçu.").answer("Je regarde."));
  // The surrounding spaces are trimmed before the message is recorded and delivered.
  Event first = c.say("  Bonjour  ");
  auto* line = std::get_if<event::ChatMessage>(&first.body);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, (event::ChatMessage{"user", "Desktop", "Bonjour", std::nullopt, {}}));
  EXPECT_EQ(first.workspace_id, c.ws.id);
  EXPECT_EQ(c.core.events_since(0).back().id, first.id);

  // Waits for the first answer, because the second message could otherwise be recorded before it
  // and change the order expected at the end.
  ASSERT_TRUE(eventually([&] { return c.chat().size() == 2; }));

  // Blank text with files: recorded as is, and the files are listed for the project manager.
  Event second = c.say(" ", {"inbox/1-a.png"});
  EXPECT_EQ(std::get<event::ChatMessage>(second.body).attachments,
            std::vector<std::string>{"inbox/1-a.png"});
  // Both lines reach start 1, so the second message goes to the running session. The placeholder
  // exists only in what is delivered; the chat keeps the empty text.
  EXPECT_EQ(c.inputs(1, 2),
            (std::vector<std::string>{"Bonjour",
                                      "(fichiers joints)\n\n" + kAttached + "\n- inbox/1-a.png"}));
  ASSERT_TRUE(eventually([&] { return c.chat().size() == 4; }));
  EXPECT_EQ(c.chat(), (std::vector<std::string>{"user: Bonjour", "chef: Bien reçu.",
                                                "user: ", "chef: Je regarde."}));
}

TEST(Ask, AStopCommandInterruptsInsteadOfDelivering) {
  Chat c(ClaudeScript().turn(test::stuck_turn()));
  c.say("Refais toute la doc");
  // Waits until the message has reached the process. A stop sent earlier could find nobody at
  // work.
  ASSERT_EQ(c.inputs(1, 1).size(), 1u);
  // A stop addressed to an idle member stops no one.
  c.say("@ui stop");
  c.say("stop");
  // The interrupt comes directly after the first message: had "@ui stop" or "stop" been delivered
  // as text, it would stand in second place.
  EXPECT_EQ(c.inputs(1, 2), (std::vector<std::string>{"Refais toute la doc", "control_request"}));
  EXPECT_EQ(c.chat(),
            (std::vector<std::string>{"user: Refais toute la doc", "user: @ui stop",
                                      "system: Personne ne travaille en ce moment.", "user: stop",
                                      "system: " + c.name("chef") + " s'est arrêté."}));
  // Still the first process: the stop goes through the open session and does not launch another.
  EXPECT_EQ(c.fake.starts(), 1);
}

TEST(Ask, AFailedDeliveryIsShownInTheChatAndTheMessageStays) {
  Chat c;
  // Points to a file that does not exist, so the launch itself fails. The variable is restored
  // when the test ends.
  test::ScopedEnv missing("PELKO_CLAUDE_BIN", (c.root / "no-claude").string());
  // The failed delivery does not throw: the caller still gets the recorded event, and the reason
  // goes to the chat.
  Event recorded = c.say("Bonjour");
  EXPECT_EQ(std::get<event::ChatMessage>(recorded.body).text, "Bonjour");
  auto chat = c.chat();
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0], "user: Bonjour");
  const std::string prefix =
      "system: Impossible de joindre l'agent : impossible de lancer claude: ";
  // Only the start is fixed, since the rest is the reason for the failed launch.
  ASSERT_EQ(chat[1].rfind(prefix, 0), 0u) << chat[1];
  AgentStatus status = c.core.workspace(c.ws.id)->agent_states.at("chef");
  EXPECT_EQ(status.state, AgentState::Error);
  // The status detail is the chat line without its "Impossible de joindre l'agent" opening, so it
  // begins at "impossible de lancer claude".
  EXPECT_EQ(status.detail,
            chat[1].substr(std::string("system: Impossible de joindre l'agent : ").size()));
  // Heard in that order too: the reason is in the chat by the time the status says error.
  EXPECT_EQ(c.heard("chef"),
            (std::vector<std::string>{"Pelko: Impossible de joindre l'agent : " + *status.detail,
                                      testing::PrintToString(status)}));
}

}  // namespace
}  // namespace pelko
