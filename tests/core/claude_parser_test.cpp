/*
 * Feeds single lines of the CLI's stream-json output to Parser and compares the items that come
 * out, then checks the JSON forms of the Usage and Identity records. Most tests go through parse()
 * or one(), which start from a new parser, so their lines cannot influence one another. The delta
 * test keeps a single parser instead, because the message id set by a message_start has to reach
 * the deltas after it.
 */
#include "core/claude.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"

#include "core/base/error.hpp"

using namespace pelko;
using pelko::test::error_of;
using namespace pelko::claude;

namespace {

using Items = std::vector<Output>;

// The parser lives for one call, so an id remembered from an earlier line cannot leak into the
// result.
std::vector<Output> parse(std::string_view line) {
  Parser p;
  return p.parse(line);
}

// For lines that must give exactly one item. A wrong count is recorded without ending the test,
// and Exited is returned for an empty list because front() on an empty vector is undefined.
Output one(std::string_view line) {
  auto items = parse(line);
  EXPECT_EQ(items.size(), 1u) << line;
  return items.empty() ? Output{output::Exited{}} : items.front();
}

}  // namespace

TEST(Parser, IgnoresWhatItDoesNotKnow) {
  // Cut-off JSON, values that are not objects, unknown types and known types with absent or
  // mistyped parts all give an empty list, not an exception. The last line holds a valid init
  // object followed by text: the whole line has to be JSON.
  for (std::string_view line : {
           "", "not json", "{\"type\":\"system\"", "[1,2]", "\"system\"", "{}",
           R"({"type":3})", R"({"type":"user","message":{}})", R"({"type":"system"})",
           R"({"type":"system","subtype":"compact"})", R"({"type":"assistant"})",
           R"({"type":"assistant","message":{"id":"m","content":"text"}})",
           R"({"type":"stream_event","event":{"type":"content_block_stop"}})",
           R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
           R"({"type":"stream_event"})", R"({"type":"system","subtype":"init"} trailing)",
       }) {
    EXPECT_TRUE(parse(line).empty()) << line;
  }
}

TEST(Parser, SystemLines) {
  EXPECT_EQ(one(R"({"type":"system","subtype":"init","session_id":"abc","tools":[]})"),
            Output{output::Init{"abc"}});
  // An absent or non-string session_id does not suppress the item: Init is still reported, with an
  // empty id.
  EXPECT_EQ(one(R"({"type":"system","subtype":"init"})"), Output{output::Init{""}});
  EXPECT_EQ(one(R"({"type":"system","subtype":"init","session_id":7})"),
            Output{output::Init{""}});
  EXPECT_EQ(one(R"({"type":"system","subtype":"task_summary","detail":"Tests pass"})"),
            Output{output::TaskSummary{"Tests pass"}});
}

// The CLI's replay of an input line says the line was taken into a turn; its other "user"
// lines (tool results, the interrupt note) say nothing of the kind.
TEST(Parser, ReplayedInputLinesAreTaken) {
  EXPECT_EQ(one(R"({"type":"user","message":{"role":"user","content":"go"},"isReplay":true})"),
            Output{output::Taken{}});
  // Only the boolean true counts as a replay; an absent flag, false and the string "true" give
  // nothing.
  for (std::string_view line : {
           R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})",
           R"({"type":"user","message":{"role":"user","content":"go"},"isReplay":false})",
           R"({"type":"user","message":{"role":"user","content":"go"},"isReplay":"true"})",
       }) {
    EXPECT_TRUE(parse(line).empty()) << line;
  }
}

TEST(Parser, DeltasCarryTheIdOfTheLastMessageStart) {
  Parser p;
  const char* delta =
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Bon"}}})";
  // Before any message_start there is no id to attach, so the delta goes out with an empty one.
  EXPECT_EQ(p.parse(delta), (Items{output::Delta{"", "Bon"}}));

  auto start = p.parse(
      R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":3,"cache_read_input_tokens":10,"cache_creation_input_tokens":5,"output_tokens":1}}}})");
  // The context is the input side of the usage: 3 fresh + 10 read from the cache + 5 written to it
  // = 18. The output token is left out.
  EXPECT_EQ(start, Items{output::Context{18}});
  EXPECT_EQ(p.message_id(), "msg_1");
  EXPECT_EQ(p.parse(delta), (Items{output::Delta{"msg_1", "Bon"}}));

  // A complete message carries its own id and leaves the parser's alone.
  p.parse(R"({"type":"assistant","message":{"id":"msg_0","content":[{"type":"text","text":"x"}]}})");
  EXPECT_EQ(p.message_id(), "msg_1");

  // An empty text is passed on; a start without id or usage resets the id and counts 0.
  EXPECT_EQ(
      p.parse(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta"}}})"),
      (Items{output::Delta{"msg_1", ""}}));
  // Neither the negative -4 nor the floating-point 2.0 is accepted as a count, so the sum is 0 and
  // not -2. The absent id replaces msg_1 with an empty string, so later deltas cannot be credited
  // to the previous message.
  EXPECT_EQ(p.parse(R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":-4,"cache_read_input_tokens":2.0}}}})"),
            Items{output::Context{0}});
  EXPECT_EQ(p.message_id(), "");
}

TEST(Parser, AssistantBlocksInOrder) {
  auto items = parse(R"({"type":"assistant","message":{"id":"msg_7","content":[
      {"type":"text","text":" \t\n "},
      {"type":"tool_use","id":"tu","name":"Bash","input":{"command":"ls"}},
      {"type":"text","text":"\u00a0 mot \n"},
      {"type":"tool_use","name":"Read"},
      {"type":"tool_use","name":5,"input":{}},
      {"type":"text","text":["no"]},
      {"type":"thinking","thinking":"hmm"},
      "stray"]}})");
  Items want = {
      output::ToolUse{"Bash", Json{{"command", "ls"}}},
      output::Text{"msg_7", "mot"},
      output::ToolUse{"Read", nullptr},
  };
  EXPECT_EQ(items, want);
}

TEST(Parser, ResultErrorAndUsage) {
  // A result is an error if is_error is the boolean true or the subtype is something other than
  // "success". Its text is a non-empty "result" first, then the subtype, then an empty string,
  // which still differs from nullopt, the value for no error.
  struct Case {
    const char* line;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})", std::nullopt},
      {R"({"type":"result","subtype":"success","result":"ok"})", std::nullopt},
      {R"({"type":"result","subtype":"success","is_error":"true"})", std::nullopt},
      {R"({"type":"result","subtype":"error_max_turns","is_error":false})", "error_max_turns"},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"Overloaded"})",
       "Overloaded"},
      {R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":""})",
       "error_during_execution"},
      {R"({"type":"result","is_error":true})", ""},
  };
  for (const auto& c : cases) {
    auto item = one(c.line);
    // Stops the test here on another kind of item, since std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<output::Result>(item)) << c.line;
    const auto& r = std::get<output::Result>(item);
    EXPECT_EQ(r.error, c.error) << c.line;
    // Without a usage object the token counts are 0, but the result still counts as one turn.
    EXPECT_EQ(r.usage, (Usage{0, 0, 0, 0, 1})) << c.line;
  }

  auto item = one(R"({"type":"result","subtype":"success","usage":{"input_tokens":12.0,
      "output_tokens":40,"cache_read_input_tokens":900,"cache_creation_input_tokens":"7"}})");
  // Each count is read on its own: 12.0 is not an integer and "7" is a string, so both become 0,
  // while 40 and 900 are kept.
  EXPECT_EQ(std::get<output::Result>(item).usage, (Usage{0, 40, 900, 0, 1}));
}

TEST(Parser, RateLimitEvents) {
  auto limit = [](std::string_view info) {
    auto item = one(std::string(R"({"type":"rate_limit_event","rate_limit_info":)") +
                    std::string(info) + "}");
    return std::get<output::RateLimit>(item).limit;
  };
  EXPECT_EQ(limit(R"({"status":"allowed","rateLimitType":"five_hour","utilization":80,"resetsAt":1700000000})"),
            (RateLimit{"five_hour", "allowed", 80.0, 1700000000}));
  // An absent type reads as an empty kind and a negative reset time as no reset time.
  EXPECT_EQ(limit(R"({"status":"allowed_warning","utilization":0.25,"resetsAt":-1})"),
            (RateLimit{"", "allowed_warning", 0.25, std::nullopt}));
  // Mistyped members are dropped one by one, and the event is still reported with a default
  // RateLimit.
  RateLimit empty = limit(R"({"utilization":"80","resetsAt":1.5})");
  EXPECT_EQ(empty, (RateLimit{}));
  // Absent optionals are written as null with their keys kept, unlike in Identity below.
  EXPECT_EQ(json::compact(empty.to_json()),
            R"({"kind":"","status":"","utilization":null,"resetsAt":null})");
  EXPECT_EQ(limit("null"), (RateLimit{}));
}

TEST(CliRecords, UsageJsonForms) {
  // Five different values, so two swapped fields would show.
  Usage u{1, 2, 3, 4, 5};
  EXPECT_EQ(json::compact(u.to_json()),
            R"({"inputTokens":1,"outputTokens":2,"cacheReadTokens":3,"cacheCreationTokens":4,"turns":5})");
  EXPECT_EQ(Usage::from_json(json::parse_strict(json::compact(u.to_json()))), u);
  // Keys may come in any order, and an unknown one is ignored.
  EXPECT_EQ(Usage::from_json(json::parse_strict(
                R"({"turns":5,"inputTokens":1,"outputTokens":2,"cacheReadTokens":3,"cacheCreationTokens":4,"extra":[1]})")),
            u);
  // The array form is positional, in the order of the fields, and takes exactly five numbers; four
  // or six are refused below.
  EXPECT_EQ(Usage::from_json(json::parse_strict("[1,2,3,4,5]")), u);

  // A null error means that the input must be refused but the wording is not checked.
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"inputTokens":1,"outputTokens":2,"cacheReadTokens":3,"cacheCreationTokens":4})",
       "missing field `turns`"},
      {R"({"inputTokens":1,"inputTokens":1,"outputTokens":2,"cacheReadTokens":3,"cacheCreationTokens":4,"turns":5})",
       "duplicate field `inputTokens`"},
      {R"({"inputTokens":-1,"outputTokens":2,"cacheReadTokens":3,"cacheCreationTokens":4,"turns":5})",
       nullptr},
      {R"({"inputTokens":1.5,"outputTokens":2,"cacheReadTokens":3,"cacheCreationTokens":4,"turns":5})",
       nullptr},
      {"[1,2,3,4]", nullptr},
      {"[1,2,3,4,5,6]", nullptr},
      {"[1,2,3,4,\"5\"]", nullptr},
      {"5", nullptr},
  };
  for (const auto& b : bad) {
    // Parsing happens inside the lambda too, so a refusal by either parse_strict or from_json
    // counts.
    std::string err = error_of([&] { Usage::from_json(json::parse_strict(b.text)); });
    EXPECT_NE(err, "no error") << b.text;
    if (b.error) {
      EXPECT_EQ(err, b.error) << b.text;
    }
  }
}

TEST(CliRecords, IdentityOmitsAbsentFields) {
  // Absent optionals leave no key at all, while loggedIn is written even when false.
  EXPECT_EQ(json::compact(Identity{}.to_json()), R"({"loggedIn":false})");
  Identity full{true, "a@b.fr", "Org", "max"};
  EXPECT_EQ(json::compact(full.to_json()),
            R"({"loggedIn":true,"email":"a@b.fr","orgName":"Org","subscriptionType":"max"})");
}
