// The parser half of the `claude` module: one stdout line of the CLI in, items out.
#include "core/claude.hpp"

#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/base/text.hpp"

namespace pelko::claude {
namespace {

const Json& null_value() {
  static const Json null;
  return null;
}

// Member `name` of `v`; null when missing or when `v` is not an object.
const Json& member(const Json& v, std::string_view name) {
  if (!v.is_object()) return null_value();
  auto it = v.find(name);
  return it == v.end() ? null_value() : *it;
}

// The string at the path of member names, else the empty text. Every pointer the CLI's
// lines need is a chain of member names, so no array index is ever involved.
std::string text_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = &v;
  for (std::string_view name : path) at = &member(*at, name);
  return at->is_string() ? at->get<std::string>() : std::string();
}

bool is_string(const Json& v, std::string_view value) {
  return v.is_string() && v.get_ref<const std::string&>() == value;
}

// A non-negative integer member, else 0 (fractions, exponents, strings and negatives too).
std::uint64_t count(const Json& v, std::string_view name) {
  return json::as_unsigned(member(v, name)).value_or(0);
}

void parse_system(const Json& line, std::vector<Output>& out) {
  const Json& subtype = member(line, "subtype");
  if (is_string(subtype, "init"))
    out.push_back(output::Init{text_at(line, {"session_id"})});
  else if (is_string(subtype, "task_summary"))
    out.push_back(output::TaskSummary{text_at(line, {"detail"})});
}

void parse_assistant(const Json& line, std::vector<Output>& out) {
  std::string id = text_at(line, {"message", "id"});
  const Json& blocks = member(member(line, "message"), "content");
  if (!blocks.is_array()) return;
  for (const Json& block : blocks) {
    const Json& type = member(block, "type");
    if (is_string(type, "text")) {
      const Json& text = member(block, "text");
      if (!text.is_string()) continue;
      std::string trimmed = trim(text.get_ref<const std::string&>());
      if (!trimmed.empty()) out.push_back(output::Text{id, std::move(trimmed)});
    } else if (is_string(type, "tool_use")) {
      const Json& name = member(block, "name");
      if (name.is_string())
        out.push_back(output::ToolUse{name.get<std::string>(), member(block, "input")});
    }
  }
}

void parse_result(const Json& line, std::vector<Output>& out) {
  const Json& u = member(line, "usage");
  output::Result result;
  result.usage = Usage{count(u, "input_tokens"), count(u, "output_tokens"),
                       count(u, "cache_read_input_tokens"),
                       count(u, "cache_creation_input_tokens"), 1};
  const Json& is_error = member(line, "is_error");
  bool ok = !(is_error.is_boolean() && is_error.get<bool>()) &&
            is_string(member(line, "subtype"), "success");
  if (!ok) {
    std::string message = text_at(line, {"result"});
    result.error = message.empty() ? text_at(line, {"subtype"}) : std::move(message);
  }
  out.push_back(std::move(result));
}

void parse_rate_limit(const Json& line, std::vector<Output>& out) {
  const Json& info = member(line, "rate_limit_info");
  RateLimit limit;
  limit.kind = text_at(info, {"rateLimitType"});
  limit.status = text_at(info, {"status"});
  const Json& utilization = member(info, "utilization");
  if (utilization.is_number()) limit.utilization = utilization.get<double>();
  limit.resets_at = json::as_unsigned(member(info, "resetsAt"));
  out.push_back(output::RateLimit{std::move(limit)});
}

// Deltas belong to the message the last "message_start" announced: `message_id` is the
// parser's own state.
void parse_stream_event(const Json& event, std::string& message_id, std::vector<Output>& out) {
  const Json& type = member(event, "type");
  if (is_string(type, "content_block_delta")) {
    const Json& delta = member(event, "delta");
    if (is_string(member(delta, "type"), "text_delta"))
      out.push_back(output::Delta{message_id, text_at(delta, {"text"})});
  } else if (is_string(type, "message_start")) {
    const Json& message = member(event, "message");
    message_id = text_at(message, {"id"});
    const Json& usage = member(message, "usage");
    out.push_back(output::Context{count(usage, "input_tokens") +
                                  count(usage, "cache_read_input_tokens") +
                                  count(usage, "cache_creation_input_tokens")});
  }
}

}  // namespace

std::vector<Output> Parser::parse(std::string_view line) {
  std::vector<Output> out;
  std::optional<Json> parsed = json::parse_lenient(line);
  if (!parsed) return out;
  const Json& v = *parsed;
  const Json& type = member(v, "type");
  if (!type.is_string()) return out;
  const std::string& t = type.get_ref<const std::string&>();
  if (t == "system") {
    parse_system(v, out);
  } else if (t == "assistant") {
    parse_assistant(v, out);
  } else if (t == "stream_event") {
    parse_stream_event(member(v, "event"), message_id_, out);
  } else if (t == "result") {
    parse_result(v, out);
  } else if (t == "rate_limit_event") {
    parse_rate_limit(v, out);
  } else if (t == "user") {
    // Only the replays of Pelko's own input lines; tool results come as "user" lines too.
    const Json& replay = member(v, "isReplay");
    if (replay.is_boolean() && replay.get<bool>()) out.push_back(output::Taken{});
  }
  return out;
}

}  // namespace pelko::claude
