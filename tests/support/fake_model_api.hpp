// Test support: a fake of the model API on 127.0.0.1 for the real agent CLI. It answers the
// CLI's message requests with streamed events from a script of replies, and records every
// request it gets, so tests see what the CLI sent (system prompt, tools, tool results).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace pelko::test {

using Json = nlohmann::json;

// One content block of a scripted reply.
struct ReplyBlock {
  enum class Type { Text, ToolUse };
  Type type = Type::Text;
  std::string text{};           // Text: the whole text
  std::size_t pieces = 3;       // Text: how many text deltas it is streamed in
  std::string name{};           // ToolUse: the tool
  Json input = Json::object();  // ToolUse: its arguments, streamed as input JSON deltas
  std::string id{};             // ToolUse: empty gives "toolu_fake_{n}"
};

// The answer to one message request: its content blocks, in order.
class ModelReply {
 public:
  static ModelReply text(std::string text, std::size_t pieces = 3);
  static ModelReply tool_use(std::string name, Json input, std::string id = "");
  // No answer at all: the request is held until the client gives it up (an interrupted
  // turn) or the server stops, as a model that is still thinking.
  static ModelReply held();
  ModelReply& then_text(std::string text, std::size_t pieces = 3);
  ModelReply& then_tool_use(std::string name, Json input, std::string id = "");

  bool is_held() const { return held_; }
  const std::vector<ReplyBlock>& blocks() const { return blocks_; }
  std::vector<ReplyBlock>& blocks() { return blocks_; }
  // "tool_use" when the reply calls a tool, else "end_turn".
  std::string stop_reason() const;

 private:
  std::vector<ReplyBlock> blocks_;
  bool held_ = false;
};

struct RecordedRequest {
  enum class Kind {
    Message,      // POST /v1/messages answered from the script
    Unscripted,   // POST /v1/messages after the script ran out: answered with a stock text
    CountTokens,  // POST /v1/messages/count_tokens
    Unknown,      // anything else, or a request that could not be read: answered 4xx
  };
  Kind kind = Kind::Unknown;
  std::string method{};
  std::string target{};                          // as sent, query included
  std::map<std::string, std::string> headers{};  // names in lower case
  std::string body{};

  // The body as JSON; null when it is not JSON.
  Json json() const;
};

// Listens on 127.0.0.1 (a free port) from construction to destruction.
class FakeModelApi {
 public:
  explicit FakeModelApi(std::vector<ModelReply> script = {});
  ~FakeModelApi();
  FakeModelApi(const FakeModelApi&) = delete;
  FakeModelApi& operator=(const FakeModelApi&) = delete;

  // Appends a reply to the script.
  void push(ModelReply reply);
  // Appends a reply to the script of the requests whose system prompt contains `marker`
  // ("You are Ada," for one agent): each agent's replies are scripted apart. A request goes
  // to the first marker it holds, in the order the markers were first given, else to the
  // common script; once its marker's replies run out, it is unscripted.
  void push_for(const std::string& marker, ModelReply reply);

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}", for ANTHROPIC_BASE_URL

  std::vector<RecordedRequest> requests() const;
  // Bodies of the message requests (scripted or not), in arrival order.
  std::vector<Json> messages() const;
  // Those whose system prompt contains `marker`.
  std::vector<Json> messages_for(const std::string& marker) const;
  // Requests a test did not plan for: unscripted messages and unknown requests.
  std::vector<RecordedRequest> unexpected() const;
  // Waits until `count` message requests have come; false when `timeout` passes first.
  bool wait_messages(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  void accept_loop();
  void serve(int fd);
  void record(RecordedRequest request);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: readable once the server stops
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ModelReply> script_;
  std::vector<std::pair<std::string, std::deque<ModelReply>>> scripts_for_;
  std::vector<RecordedRequest> requests_;
  int message_count_ = 0;
  int tool_count_ = 0;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Readers of a message request body.
// The system prompt's texts, joined with line feeds.
std::string system_text(const Json& body);
// The names of the tools offered to the model.
std::vector<std::string> tool_names(const Json& body);
// Every "tool_result" block of the conversation, in order.
std::vector<Json> tool_results(const Json& body);
// A tool result's content as text (a string, or its text blocks joined).
std::string tool_result_text(const Json& block);

}  // namespace pelko::test
