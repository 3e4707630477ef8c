// The user's chat message: recorded first, then a stop, or a delivery to the project manager
// with the attached files listed; a failed delivery is shown in the chat.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "support/stand_ins.hpp"
#include "support/temp.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Handle = std::shared_ptr<AgentHandle>;
using test::ClaudeScript;

const std::string kAttached =
    "[Pelko] The user attached these files (paths relative to the project root; read them with "
    "the Read tool, it handles images and PDFs):";

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

asio::awaitable<void> stop_everything(Core core) {
  std::vector<Handle> running;
  {
    auto lock = co_await core.inner().agents_mutex.lock();
    for (auto& [key, handle] : core.inner().agents) running.push_back(handle);
  }
  for (auto& h : running) {
    co_await h->kill();
    co_await h->idle.wait_for(UINT64_MAX);
  }
}

// A core over a temporary project (sandbox off) with the fake CLI, on three threads.
struct Chat {
  test::TempDir root;
  test::ScopedEnv home{"HOME", root.path().string()};
  test::FakeClaude fake;
  test::EnvScope env = fake.set_env();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Core core = Core::create(root / "config", 7777);
  Workspace ws;

  explicit Chat(const ClaudeScript& script = {}) : fake(script) {
    fs::create_directories(root / "app");
    ws = core.add_workspace(root / "app", "personal");
    {
      auto s = core.state();
      Workspace* w = s->workspace(ws.id);
      w->policy.sandbox = w->config.policy.sandbox = false;
    }
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Chat() {
    run(stop_everything(core));
    io.stop();
    for (auto& t : threads) t.join();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(asio::make_strand(io), std::move(op), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw Error("the task hung");
    return f.get();
  }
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
  std::vector<std::string> inputs(int start, std::size_t count) const {
    std::vector<std::string> texts;
    for (const auto& l : fake.wait_stdin_lines(start, count)) {
      Json v = Json::parse(l);
      texts.push_back(v["type"] == "user" ? v["message"]["content"].get<std::string>()
                                          : v["type"].get<std::string>());
    }
    return texts;
  }
  std::string name(const std::string& agent) const { return core.agent_name(ws.id, agent); }
};

TEST(WithAttachments, ListsTheFilesAfterTheText) {
  EXPECT_EQ(with_attachments("Regarde", {}), "Regarde");
  EXPECT_EQ(with_attachments("Regarde", {"inbox/1-a.png", "docs/b.pdf"}),
            "Regarde\n\n" + kAttached + "\n- inbox/1-a.png\n- docs/b.pdf");
  EXPECT_EQ(with_attachments("", {"inbox/1-a.png"}),
            "(fichiers joints)\n\n" + kAttached + "\n- inbox/1-a.png");
}

TEST(Ask, RefusesWhatCannotBeRecorded) {
  Chat c;
  {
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
    std::string got = "no error";
    try {
      c.run(ask(c.core, k.workspace, k.text, {}, "Desktop"));
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, k.error);
  }
  EXPECT_TRUE(c.chat().empty());
  EXPECT_EQ(c.fake.starts(), 0);
}

TEST(Ask, RecordsTheMessageThenDeliversItToTheProjectManager) {
  Chat c(ClaudeScript().answer("Bien reçu.").answer("Je regarde."));
  Event first = c.say("  Bonjour  ");
  auto* line = std::get_if<event::ChatMessage>(&first.body);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, (event::ChatMessage{"user", "Desktop", "Bonjour", std::nullopt, {}}));
  EXPECT_EQ(first.workspace_id, c.ws.id);
  EXPECT_EQ(c.core.events_since(0).back().id, first.id);

  ASSERT_TRUE(eventually([&] { return c.chat().size() == 2; }));

  // Blank text with files: recorded as is, and the files are listed for the project manager.
  Event second = c.say(" ", {"inbox/1-a.png"});
  EXPECT_EQ(std::get<event::ChatMessage>(second.body).attachments,
            std::vector<std::string>{"inbox/1-a.png"});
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
  ASSERT_EQ(c.inputs(1, 1).size(), 1u);
  // A stop addressed to an idle member stops no one.
  c.say("@ui stop");
  c.say("stop");
  EXPECT_EQ(c.inputs(1, 2), (std::vector<std::string>{"Refais toute la doc", "control_request"}));
  EXPECT_EQ(c.chat(),
            (std::vector<std::string>{"user: Refais toute la doc", "user: @ui stop",
                                      "system: Personne ne travaille en ce moment.", "user: stop",
                                      "system: " + c.name("chef") + " s'est arrêté."}));
  EXPECT_EQ(c.fake.starts(), 1);
}

TEST(Ask, AFailedDeliveryIsShownInTheChatAndTheMessageStays) {
  Chat c;
  test::ScopedEnv missing("PELKO_CLAUDE_BIN", (c.root / "no-claude").string());
  Event recorded = c.say("Bonjour");
  EXPECT_EQ(std::get<event::ChatMessage>(recorded.body).text, "Bonjour");
  auto chat = c.chat();
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0], "user: Bonjour");
  const std::string prefix =
      "system: Impossible de joindre l'agent : impossible de lancer claude: ";
  ASSERT_EQ(chat[1].rfind(prefix, 0), 0u) << chat[1];
  AgentStatus status = c.core.workspace(c.ws.id)->agent_states.at("chef");
  EXPECT_EQ(status.state, AgentState::Error);
  EXPECT_EQ(status.detail,
            chat[1].substr(std::string("system: Impossible de joindre l'agent : ").size()));
}

}  // namespace
}  // namespace pelko
