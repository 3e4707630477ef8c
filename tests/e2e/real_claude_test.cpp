// The real agent CLI, started as Pelko starts a session, against the fake model API on a
// loopback-only network: its stream-JSON, its conversation, and Pelko's guard as its tool hook.
#include "support/real_claude.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "support/fake_model_api.hpp"
#include "support/netns.hpp"

namespace pelko::test {
namespace {

const std::string kSystemPrompt = "You are Ada, the developer of this team.";

class RealClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = real_claude_missing()) GTEST_SKIP() << *why;
  }

  // The CLI as Pelko starts a session, with the guard from the built executable as its hook.
  std::unique_ptr<CliProcess> start(OfflineClaude& offline) {
    auto args = session_args("sonnet", kSystemPrompt, offline.guarded_settings(PELKO_EXE));
    EXPECT_EQ(args.size(), 21u);
    return std::make_unique<CliProcess>(*real_claude_bin(), args, offline.project(), offline.env());
  }

  static std::string describe(const CliProcess& cli) {
    std::string out = "stdout:\n";
    for (const auto& line : cli.lines()) out += line.dump().substr(0, 400) + "\n";
    return out + "stderr:\n" + cli.stderr_text();
  }

  static std::string describe(const std::vector<RecordedRequest>& requests) {
    std::string out;
    for (const auto& r : requests) out += r.method + " " + r.target + "\n";
    return out;
  }
};

// The text streamed by stream_event text deltas between two output lines.
std::vector<std::string> text_deltas(const std::vector<Json>& lines, std::size_t from,
                                     std::size_t to) {
  std::vector<std::string> pieces;
  for (std::size_t i = from; i < to && i < lines.size(); ++i) {
    const Json& line = lines[i];
    if (line.value("type", "") != "stream_event") continue;
    const Json& event = line["event"];
    if (event.value("type", "") == "content_block_delta" &&
        event["delta"].value("type", "") == "text_delta")
      pieces.push_back(event["delta"].value("text", ""));
  }
  return pieces;
}

TEST_F(RealClaudeTest, StreamsTurnsOfOneConversationFromPelkosArguments) {
  OfflineClaude offline(
      {ModelReply::text("Hello from the fake model", 3), ModelReply::text("Still here, Ada", 2)});
  auto cli = start(offline);
  cli->send_user("Say hello.");

  auto init = cli->wait_line(line_type("system", "init"));
  ASSERT_TRUE(init) << describe(*cli);
  auto first = cli->wait_line(line_type("result"), *init);
  ASSERT_TRUE(first) << describe(*cli);
  auto lines = cli->lines();

  const Json& init_line = lines[*init];
  EXPECT_FALSE(init_line.value("session_id", "").empty());
  EXPECT_EQ(init_line.value("permissionMode", ""), "acceptEdits");
  EXPECT_EQ(init_line.value("cwd", ""), offline.project().string());
  // The reply's three deltas come through one by one.
  auto pieces = text_deltas(lines, *init, *first);
  EXPECT_EQ(pieces.size(), 3u);
  std::string streamed;
  for (const auto& piece : pieces) streamed += piece;
  EXPECT_EQ(streamed, "Hello from the fake model");
  auto assistant = cli->wait_line(line_type("assistant"), *init);
  ASSERT_TRUE(assistant && *assistant < *first);
  EXPECT_EQ(lines[*assistant]["message"]["content"][0].value("text", ""),
            "Hello from the fake model");
  EXPECT_EQ(lines[*first].value("subtype", ""), "success");
  EXPECT_FALSE(lines[*first].value("is_error", true));
  EXPECT_EQ(lines[*first].value("result", ""), "Hello from the fake model");

  // What the CLI made of Pelko's arguments, as the model API sees it.
  ASSERT_TRUE(offline.api().wait_messages(1));
  Json request = offline.api().messages().at(0);
  EXPECT_TRUE(request.value("stream", false));
  EXPECT_NE(system_text(request).find(kSystemPrompt), std::string::npos);
  EXPECT_EQ(request["output_config"].value("effort", ""), "medium");
  auto tools = tool_names(request);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "Bash"), tools.end());
  for (const char* refused : {"AskUserQuestion", "EnterPlanMode", "ExitPlanMode"})
    EXPECT_EQ(std::find(tools.begin(), tools.end(), refused), tools.end()) << refused;

  // The process stays up for the next user line and remembers the first exchange.
  cli->send_user("Are you still there?");
  auto second = cli->wait_line(line_type("result"), *first + 1);
  ASSERT_TRUE(second) << describe(*cli);
  EXPECT_EQ(cli->lines()[*second].value("result", ""), "Still here, Ada");
  std::string history = offline.api().messages().at(1)["messages"].dump();
  EXPECT_NE(history.find("Say hello."), std::string::npos);
  EXPECT_NE(history.find("Hello from the fake model"), std::string::npos);
  EXPECT_NE(history.find("Are you still there?"), std::string::npos);

  cli->close_stdin();
  auto status = cli->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0) << describe(*cli);
  EXPECT_TRUE(offline.api().unexpected().empty()) << describe(offline.api().unexpected());
}

TEST_F(RealClaudeTest, GuardHookDecidesTheToolCallsOfTheModel) {
  OfflineClaude offline;
  auto policy = offline.policy_file().string();
  auto notes = (offline.project() / ".pelko" / "notes.md").string();
  offline.api().push(ModelReply::tool_use(
      "Bash", {{"command", "echo ok"}, {"description", "Say ok"}}, "toolu_echo"));
  offline.api().push(
      ModelReply::text("Let me look at my rules.", 2)
          .then_tool_use("Bash", {{"command", "cat " + policy}, {"description", "Read the policy"}},
                         "toolu_policy"));
  offline.api().push(ModelReply::tool_use("Write", {{"file_path", notes}, {"content", "mine now"}},
                                          "toolu_write"));
  offline.api().push(ModelReply::text("Done.", 1));
  auto cli = start(offline);
  cli->send_user("Check the shell.");

  auto result = cli->wait_line(line_type("result"));
  ASSERT_TRUE(result) << describe(*cli);
  EXPECT_EQ(cli->lines()[*result].value("result", ""), "Done.");
  ASSERT_EQ(offline.api().messages().size(), 4u) << describe(offline.api().requests());

  // The tool results the CLI sent back, by call.
  std::map<std::string, Json> results;
  for (const auto& block : tool_results(offline.api().messages().back()))
    results[block.value("tool_use_id", "")] = block;
  ASSERT_EQ(results.size(), 3u) << offline.api().messages().back()["messages"].dump();

  EXPECT_FALSE(results["toolu_echo"].value("is_error", true));
  EXPECT_EQ(tool_result_text(results["toolu_echo"]), "ok");

  // The guard's reason (its standard error) reaches the model.
  EXPECT_TRUE(results["toolu_policy"].value("is_error", false));
  EXPECT_NE(tool_result_text(results["toolu_policy"])
                .find("Blocked by Pelko: " + policy + " is a forbidden folder."),
            std::string::npos)
      << tool_result_text(results["toolu_policy"]);

  EXPECT_TRUE(results["toolu_write"].value("is_error", false));
  EXPECT_NE(tool_result_text(results["toolu_write"])
                .find("Blocked by Pelko: " + notes + " is read-only for you."),
            std::string::npos)
      << tool_result_text(results["toolu_write"]);
  EXPECT_FALSE(std::filesystem::exists(notes));
  EXPECT_TRUE(offline.api().unexpected().empty()) << describe(offline.api().unexpected());
}

}  // namespace
}  // namespace pelko::test

int main(int argc, char** argv) {
  pelko::test::isolate_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
