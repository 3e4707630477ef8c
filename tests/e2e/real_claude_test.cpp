// The real agent CLI, started by Pelko's own session code against the fake model API on a
// loopback-only network: the CLI takes Pelko's arguments, its stream-JSON comes back as
// Pelko's output items, and Pelko's guard decides its tool calls.
#include "support/real_claude.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "core/agents_files.hpp"
#include "core/agents_guard.hpp"
#include "core/claude_process.hpp"
#include "core/core.hpp"
#include "core/persona_settings.hpp"
#include "support/fake_model_api.hpp"

namespace pelko::test {
namespace {

namespace out = claude::output;

const std::string kSystemPrompt = "You are Ada, the developer of this team.";

// One line per item, for failure messages.
std::string describe(const std::vector<claude::Output>& items) {
  std::string text;
  for (const auto& item : items) {
    text += std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, out::Init>) return "Init " + v.session_id;
          if constexpr (std::is_same_v<V, out::Delta>) return "Delta " + v.text;
          if constexpr (std::is_same_v<V, out::Text>) return "Text " + v.text;
          if constexpr (std::is_same_v<V, out::ToolUse>) return "ToolUse " + v.input.dump();
          if constexpr (std::is_same_v<V, out::Result>) return "Result " + v.error.value_or("ok");
          if constexpr (std::is_same_v<V, out::Exited>) return "Exited " + v.stderr_tail;
          return "other";
        },
        item);
    text += "\n";
  }
  return text;
}

std::string describe(const std::vector<RecordedRequest>& requests) {
  std::string text;
  for (const auto& r : requests) text += r.method + " " + r.target + "\n";
  return text;
}

template <class T>
std::vector<T> all_of(const std::vector<claude::Output>& items) {
  std::vector<T> found;
  for (const auto& item : items)
    if (auto* v = std::get_if<T>(&item)) found.push_back(*v);
  return found;
}

// The CLI started as the session registry starts an agent: Pelko's settings with the built
// executable as guard hook, and the core's tool endpoint with a token of its own.
class RealClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = real_claude_missing()) GTEST_SKIP() << *why;
    env_ = offline_.set_env();
    core_.emplace(Core::create(config_ / "config", 0));
  }

  void TearDown() override {
    if (session_) stop();
  }

  void start() { start(offline_.guarded_settings(agents::guard_exe())); }
  void start(std::string settings) {
    output_ = {};  // the channel closed with the last session's reader
    auto url = io_.run(core_->mcp_url());
    std::filesystem::create_directories(config_ / "dev");  // as a project folder would be
    files_ = agents::SessionFiles::write(config_ / "dev", "dev", kSystemPrompt,
                                         persona::mcp_config(url, core_->mcp_token("ws", "dev")));
    claude::SpawnConfig config;
    config.workdir = offline_.project();
    config.model = "sonnet";
    config.system_prompt_file = files_.prompt();
    config.settings = std::move(settings);
    config.mcp_config_file = files_.mcp_config();
    session_.emplace(claude::ClaudeSession::spawn(io_.executor(), std::move(config), output_));
  }

  void send(const std::string& text) { io_.run(session_->send(text)); }

  // The items up to the end of the turn (its Result), or up to the output's end.
  std::vector<claude::Output> turn() {
    std::vector<claude::Output> items;
    while (auto item = io_.receive(output_)) {
      items.push_back(std::move(*item));
      if (std::holds_alternative<out::Result>(items.back()) ||
          std::holds_alternative<out::Exited>(items.back()))
        break;
    }
    return items;
  }

  // Kills the CLI; its reader then reports the exit.
  void stop() {
    io_.run(session_->kill());
    std::optional<claude::Output> item;
    while ((item = io_.receive(output_)) && !std::holds_alternative<out::Exited>(*item)) {
    }
    EXPECT_TRUE(item) << "no Exited item after the kill";
    session_.reset();
  }

  OfflineClaude offline_;
  EnvScope env_;
  ScopedEnv guard_bin_{"PELKO_GUARD_BIN", PELKO_EXE};
  TempDir config_;
  IoThreads io_;
  std::optional<Core> core_;
  async::Channel<claude::Output> output_;
  agents::SessionFiles files_;
  std::optional<claude::ClaudeSession> session_;
};

TEST_F(RealClaudeTest, StreamsTurnsOfOneConversationAsOutputItems) {
  offline_.api().push(ModelReply::text("Hello from the fake model", 3));
  offline_.api().push(ModelReply::text("Still here, Ada", 2));
  start();
  send("Say hello.");
  auto first = turn();
  ASSERT_FALSE(first.empty());

  // Init first, then the three streamed pieces of one message, its whole text, the result.
  auto inits = all_of<out::Init>(first);
  ASSERT_FALSE(inits.empty()) << describe(first);
  EXPECT_TRUE(std::holds_alternative<out::Init>(first.front())) << describe(first);
  EXPECT_FALSE(inits.front().session_id.empty());
  auto deltas = all_of<out::Delta>(first);
  auto texts = all_of<out::Text>(first);
  ASSERT_EQ(deltas.size(), 3u) << describe(first);
  ASSERT_EQ(texts.size(), 1u) << describe(first);
  std::string streamed;
  for (const auto& delta : deltas) {
    EXPECT_EQ(delta.message_id, texts[0].message_id);
    streamed += delta.text;
  }
  EXPECT_FALSE(texts[0].message_id.empty());
  EXPECT_EQ(streamed, "Hello from the fake model");
  EXPECT_EQ(texts[0].text, "Hello from the fake model");
  auto result = std::get_if<out::Result>(&first.back());
  ASSERT_TRUE(result) << describe(first);
  EXPECT_EQ(result->error, std::nullopt);
  EXPECT_GT(result->usage.input_tokens, 0u);
  EXPECT_GT(result->usage.output_tokens, 0u);
  EXPECT_EQ(result->usage.turns, 1u);

  // What the CLI made of Pelko's arguments, as the model API sees it.
  ASSERT_TRUE(offline_.api().wait_messages(1));
  Json request = offline_.api().messages().at(0);
  EXPECT_TRUE(request.value("stream", false));
  EXPECT_NE(system_text(request).find(kSystemPrompt), std::string::npos);
  EXPECT_EQ(request["output_config"].value("effort", ""), "medium");
  auto tools = tool_names(request);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "Bash"), tools.end());
  for (const char* refused : {"AskUserQuestion", "EnterPlanMode", "ExitPlanMode"})
    EXPECT_EQ(std::find(tools.begin(), tools.end(), refused), tools.end()) << refused;

  // The process stays up for the next message and remembers the first exchange.
  send("Are you still there?");
  auto second = turn();
  auto second_texts = all_of<out::Text>(second);
  ASSERT_EQ(second_texts.size(), 1u) << describe(second);
  EXPECT_EQ(second_texts[0].text, "Still here, Ada");
  EXPECT_NE(second_texts[0].message_id, texts[0].message_id);
  ASSERT_TRUE(std::holds_alternative<out::Result>(second.back())) << describe(second);
  std::string history = offline_.api().messages().at(1)["messages"].dump();
  for (const char* said : {"Say hello.", "Hello from the fake model", "Are you still there?"})
    EXPECT_NE(history.find(said), std::string::npos) << said;
  EXPECT_TRUE(offline_.api().unexpected().empty()) << describe(offline_.api().unexpected());
}

TEST_F(RealClaudeTest, GuardHookDecidesTheToolCallsOfTheModel) {
  auto policy = offline_.policy_file().string();
  auto notes = (offline_.project() / ".pelko" / "notes.md").string();
  offline_.api().push(ModelReply::tool_use(
      "Bash", {{"command", "echo ok"}, {"description", "Say ok"}}, "toolu_echo"));
  offline_.api().push(
      ModelReply::text("Let me look at my rules.", 2)
          .then_tool_use("Bash", {{"command", "cat " + policy}, {"description", "Read the policy"}},
                         "toolu_policy"));
  offline_.api().push(ModelReply::tool_use("Write", {{"file_path", notes}, {"content", "mine now"}},
                                           "toolu_write"));
  offline_.api().push(ModelReply::text("Done.", 1));
  start();
  send("Check the shell.");
  auto items = turn();

  // The calls reach Pelko as tool items, in the model's order, whatever the guard decides.
  auto tools = all_of<out::ToolUse>(items);
  ASSERT_EQ(tools.size(), 3u) << describe(items);
  EXPECT_EQ(tools[0].name, "Bash");
  EXPECT_EQ(tools[0].input.value("command", ""), "echo ok");
  EXPECT_EQ(tools[1].input.value("command", ""), "cat " + policy);
  EXPECT_EQ(tools[2].name, "Write");
  auto texts = all_of<out::Text>(items);
  ASSERT_EQ(texts.size(), 2u) << describe(items);
  EXPECT_EQ(texts[0].text, "Let me look at my rules.");
  EXPECT_EQ(texts[1].text, "Done.");
  auto result = std::get_if<out::Result>(&items.back());
  ASSERT_TRUE(result) << describe(items);
  EXPECT_EQ(result->error, std::nullopt);
  ASSERT_EQ(offline_.api().messages().size(), 4u) << describe(offline_.api().requests());

  // The tool results the CLI sent back, by call.
  auto results = tool_results_by_id(offline_.api().messages().back());
  ASSERT_EQ(results.size(), 3u) << offline_.api().messages().back()["messages"].dump();
  // The guard's reason (its standard error) reaches the model.
  expect_echo_ran_and_policy_refused(results, policy);

  EXPECT_TRUE(results["toolu_write"].value("is_error", false));
  EXPECT_NE(tool_result_text(results["toolu_write"])
                .find("Blocked by Pelko: " + notes + " is read-only for you."),
            std::string::npos)
      << tool_result_text(results["toolu_write"]);
  EXPECT_FALSE(std::filesystem::exists(notes));
  EXPECT_TRUE(offline_.api().unexpected().empty()) << describe(offline_.api().unexpected());
}

// A guard that cannot do its work (it cannot load, or dies of a signal) ends with neither 0 nor
// 2, which alone the CLI would take for a hook error and run the tool: the command that
// needs the user's approval is refused all the same.
TEST_F(RealClaudeTest, AGuardThatCannotRunRefusesTheToolCall) {
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"cannot load", "#!/bin/sh\necho 'cannot open shared object file' >&2\nexit 127\n"},
      {"killed", "#!/bin/sh\nkill -KILL $$\n"},
  };
  persona::GuardRules rules;
  rules.ask_before = {"touch"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::path guard = config_ / (std::string(k.name) + ".sh");
    write_text(guard, k.script);
    std::filesystem::permissions(guard, std::filesystem::perms::owner_all);
    std::filesystem::path marker = offline_.project() / "ran";
    std::size_t before = offline_.api().messages().size();
    Json touch = {{"command", "touch " + marker.string()}, {"description", "Touch"}};
    offline_.api().push(ModelReply::tool_use("Bash", touch, "toolu_touch"));
    offline_.api().push(ModelReply::text("Done.", 1));
    start(offline_.guarded_settings(guard, rules));
    send("Touch the file.");
    auto items = turn();
    ASSERT_FALSE(items.empty());
    ASSERT_TRUE(std::holds_alternative<out::Result>(items.back())) << describe(items);
    stop();

    EXPECT_FALSE(std::filesystem::exists(marker)) << "the command ran without its guard";
    ASSERT_EQ(offline_.api().messages().size(), before + 2);
    auto results = tool_results_by_id(offline_.api().messages().back());
    EXPECT_TRUE(results["toolu_touch"].value("is_error", false)) << results["toolu_touch"].dump();
  }
  EXPECT_TRUE(offline_.api().unexpected().empty()) << describe(offline_.api().unexpected());
}

}  // namespace
}  // namespace pelko::test
