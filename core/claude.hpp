// The agent CLI's streamed output: parsed items of each stdout line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/claude_records.hpp"

namespace pelko::claude {

namespace output {
struct Init {
  std::string session_id;
  bool operator==(const Init&) const = default;
};
// The CLI took a user message into a turn, a new one or the one running (its replay of the
// input line).
struct Taken {
  bool operator==(const Taken&) const = default;
};
struct Delta {
  std::string message_id;
  std::string text;
  bool operator==(const Delta&) const = default;
};
struct Text {
  std::string message_id;
  std::string text;  // trimmed, never empty
  bool operator==(const Text&) const = default;
};
struct ToolUse {
  std::string name;
  Json input;
  bool operator==(const ToolUse&) const = default;
};
struct TaskSummary {
  std::string detail;
  bool operator==(const TaskSummary&) const = default;
};
struct Context {
  std::uint64_t tokens = 0;
  bool operator==(const Context&) const = default;
};
struct Result {
  std::optional<std::string> error;
  Usage usage;
  bool operator==(const Result&) const = default;
};
struct RateLimit {
  pelko::RateLimit limit;
  bool operator==(const RateLimit&) const = default;
};
// The process's output has ended; made by the session's reader, never by the parser.
struct Exited {
  std::string stderr_tail;
  bool operator==(const Exited&) const = default;
};
}  // namespace output

using Output = std::variant<output::Init, output::Taken, output::Delta, output::Text,
                            output::ToolUse, output::TaskSummary, output::Context, output::Result,
                            output::RateLimit, output::Exited>;

// One per session. Pure: reads one line and its own message id, never fails.
class Parser {
 public:
  std::vector<Output> parse(std::string_view line);
  const std::string& message_id() const { return message_id_; }

 private:
  std::string message_id_;
};

}  // namespace pelko::claude
