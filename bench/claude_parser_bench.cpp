// Throughput of the agent CLI's line parser against a bare JSON parse of the same lines:
// the parser should cost little beyond the parse it is built on.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/claude.hpp"

namespace {

// One turn as the CLI streams it: a start, many text deltas, the complete message with a
// tool call, a quota report and the result.
std::vector<std::string> session_lines() {
  std::vector<std::string> lines;
  lines.push_back(
      R"({"type":"system","subtype":"init","cwd":"/home/u/projet","session_id":"5d1c7a5e-7d43-4f0e-9a3b-2b8f0c1e6d21","tools":["Bash","Edit","Read","Write","Glob","Grep"],"mcp_servers":[{"name":"pelko","status":"connected"}],"model":"claude-sonnet-4-5","permissionMode":"acceptEdits","apiKeySource":"none"})");
  // Each turn adds 43 lines (one start, 40 deltas, one message, one tool result), so the session
  // has 1 + 20 * 43 + 2 = 863 lines.
  for (int turn = 0; turn < 20; ++turn) {
    // The doubled braces come out single, since the text goes through fmt::format; the literals
    // pushed without it keep single braces. `{:04}` pads the turn: turn 7 gives "msg_010007".
    lines.push_back(fmt::format(
        R"({{"type":"stream_event","event":{{"type":"message_start","message":{{"id":"msg_01{:04}","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"usage":{{"input_tokens":4,"cache_creation_input_tokens":1523,"cache_read_input_tokens":18234,"output_tokens":1}}}}}},"session_id":"5d1c7a5e","parent_tool_use_id":null,"uuid":"a1b2"}})",
        turn));
    // 800 of the 863 lines are deltas, so their cost dominates the figure. The number in the text
    // and the uuid keeps the lines of one turn distinct.
    for (int d = 0; d < 40; ++d)
      lines.push_back(fmt::format(
          R"({{"type":"stream_event","event":{{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"Je regarde le fichier {} pour comprendre où l'appel échoue, "}}}},"session_id":"5d1c7a5e","parent_tool_use_id":null,"uuid":"c3d4-{}"}})",
          d, d));
    // Carries the same message id as this turn's message_start.
    lines.push_back(fmt::format(
        R"({{"type":"assistant","message":{{"id":"msg_01{:04}","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{{"type":"text","text":"Je regarde le fichier pour comprendre où l'appel échoue. Ensuite je lance les tests."}},{{"type":"tool_use","id":"toolu_01","name":"Bash","input":{{"command":"cargo test --quiet 2>&1 | tail -20","description":"Run the tests"}}}}],"stop_reason":"tool_use","usage":{{"input_tokens":4,"output_tokens":212}}}},"session_id":"5d1c7a5e","uuid":"e5f6"}})",
        turn));
    lines.push_back(
        R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":"test result: ok. 42 passed; 0 failed","is_error":false}]},"session_id":"5d1c7a5e"})");
  }
  lines.push_back(
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","rateLimitType":"five_hour","utilization":0.82,"resetsAt":1767225600},"session_id":"5d1c7a5e"})");
  lines.push_back(
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":48211,"num_turns":20,"result":"Les tests passent.","session_id":"5d1c7a5e","total_cost_usd":0.4211,"usage":{"input_tokens":80,"cache_creation_input_tokens":1523,"cache_read_input_tokens":364680,"output_tokens":4240}})");
  return lines;
}

// Built on the first call and kept until exit, so both benchmarks read the very same strings.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> kLines = session_lines();
  return kLines;
}

// Turns the pass count into lines and bytes per second. Call it after the timing loop, when
// `iterations()` is the final count. Bytes are those of the UTF-8 text, without line ends.
void report(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const auto& l : lines()) bytes += l.size();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines().size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_ParserParse(benchmark::State& state) {
  for (auto _ : state) {
    // A new parser for each pass: whatever it keeps from one session cannot reach the next replay,
    // while within a pass one parser sees the lines in streaming order.
    pelko::claude::Parser parser;
    // DoNotOptimize keeps the compiler from dropping a parse whose result is unused.
    for (const auto& line : lines()) benchmark::DoNotOptimize(parser.parse(line));
  }
  report(state);
}
BENCHMARK(BM_ParserParse);

// The reference: nothing but the JSON parse every line needs anyway.
void BM_JsonParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    // With `false` as last argument a malformed line gives a discarded value instead of an
    // exception.
    for (const auto& line : lines())
      benchmark::DoNotOptimize(nlohmann::json::parse(line, nullptr, false));
  }
  report(state);
}
BENCHMARK(BM_JsonParseOnly);

}  // namespace

BENCHMARK_MAIN();
