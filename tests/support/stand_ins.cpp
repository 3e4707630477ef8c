#include "support/stand_ins.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "core/base/error.hpp"

namespace pelko::test {

namespace fs = std::filesystem;

namespace step {
Json emit(Json line) { return {{"emit", std::move(line)}}; }
Json raw(std::string text) { return {{"raw", std::move(text)}}; }
Json bytes(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : data) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return {{"bytes", hex}};
}
Json to_stderr(std::string text) { return {{"stderr", std::move(text)}}; }
Json init(Json extra) { return {{"init", std::move(extra)}}; }
Json sleep_ms(int ms) { return {{"sleep_ms", ms}}; }
Json wait_interrupt() { return {{"wait_interrupt", true}}; }
Json wait_file(std::string path) { return {{"wait_file", std::move(path)}}; }
Json exit_with(int code) { return {{"exit", code}}; }
Json kill_self(std::string signal) { return {{"signal", std::move(signal)}}; }
Json write_file(std::string path, std::string text) {
  return {{"write", {{"path", std::move(path)}, {"text", std::move(text)}}}};
}
Json call_tool(std::string name, Json arguments) {
  return {{"mcp", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}
}  // namespace step

namespace line {
namespace {
Json stream_event(Json event) { return {{"type", "stream_event"}, {"event", std::move(event)}}; }

Json usage_members(const TokenCounts& u) {
  return {{"input_tokens", u.input},
          {"output_tokens", u.output},
          {"cache_read_input_tokens", u.cache_read},
          {"cache_creation_input_tokens", u.cache_creation}};
}
}  // namespace

Json message_start(const std::string& message_id, const TokenCounts& usage) {
  Json u = usage_members(usage);
  u["output_tokens"] = 1;  // the prompt is known at the start, the answer is not
  return stream_event({{"type", "message_start"},
                       {"message",
                        {{"id", message_id},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", "claude-fake"},
                         {"content", Json::array()},
                         {"usage", u}}}});
}

Json text_delta(const std::string& text) {
  return stream_event({{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

Json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

Json tool_use_block(const std::string& name, Json input, const std::string& id) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

Json assistant(const std::string& message_id, Json content_blocks) {
  return {{"type", "assistant"},
          {"message",
           {{"id", message_id},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-fake"},
            {"content", std::move(content_blocks)}}}};
}

Json result(std::optional<std::string> error, const TokenCounts& usage, const std::string& text) {
  return {{"type", "result"},
          {"subtype", error ? "error_during_execution" : "success"},
          {"is_error", error.has_value()},
          {"result", error ? *error : text},
          {"num_turns", 1},
          {"duration_ms", 1},
          {"usage", usage_members(usage)}};
}

Json rate_limit(const std::string& kind, const std::string& status,
                std::optional<double> utilization, std::optional<std::int64_t> resets_at) {
  Json info = {{"rateLimitType", kind}, {"status", status}};
  if (utilization) info["utilization"] = *utilization;
  if (resets_at) info["resetsAt"] = *resets_at;
  return {{"type", "rate_limit_event"}, {"rate_limit_info", info}};
}

Json task_summary(const std::string& detail) {
  return {{"type", "system"}, {"subtype", "task_summary"}, {"detail", detail}};
}
}  // namespace line

Turn& Turn::then(Json step) {
  steps_.push_back(std::move(step));
  return *this;
}

Turn& Turn::then(const Turn& more) {
  steps_.insert(steps_.end(), more.steps_.begin(), more.steps_.end());
  return *this;
}

namespace {

// Splits `text` into about `pieces` parts, never inside a UTF-8 sequence.
std::vector<std::string> split_utf8(const std::string& text, std::size_t pieces) {
  std::vector<std::string> out;
  std::size_t size = std::max<std::size_t>(1, text.size() / std::max<std::size_t>(1, pieces));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.size(), at + size);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// message_start, the deltas and the complete message of one streamed answer.
Turn streamed_answer(const std::string& text, const std::string& message_id,
                     const TurnShape& shape) {
  Turn t{step::emit(line::message_start(message_id, shape.usage))};
  for (const auto& piece : split_utf8(text, shape.pieces)) t.then(step::emit(line::text_delta(piece)));
  t.then(step::emit(line::assistant(message_id, Json::array({line::text_block(text)}))));
  return t;
}

Json steps_json(const Turn& t) { return Json(t.steps()); }

}  // namespace

Turn text_turn(const std::string& text, const TurnShape& shape) {
  return streamed_answer(text, shape.message_id, shape)
      .then(step::emit(line::result(std::nullopt, shape.usage, text)));
}

Turn tool_turn(const std::string& name, Json input, const std::string& text,
               const TurnShape& shape) {
  Turn t{step::emit(line::message_start(shape.message_id, shape.usage)),
         step::emit(line::assistant(shape.message_id,
                                    Json::array({line::tool_use_block(name, std::move(input))}))),
         // The CLI reports the tool's result as a "user" line before the model goes on.
         step::emit({{"type", "user"},
                     {"message",
                      {{"role", "user"},
                       {"content", Json::array({{{"type", "tool_result"},
                                                 {"tool_use_id", "toolu_1"},
                                                 {"content", "ok"}}})}}}})};
  if (!text.empty()) t.then(streamed_answer(text, shape.message_id + "_2", shape));
  return t.then(step::emit(line::result(std::nullopt, shape.usage, text)));
}

Turn error_turn(const std::string& error, const TurnShape& shape) {
  return Turn{step::emit(line::message_start(shape.message_id, shape.usage)),
              step::emit(line::result(error, shape.usage))};
}

Turn stuck_turn(const TurnShape& shape) {
  return Turn{step::emit(line::message_start(shape.message_id, shape.usage)),
              step::emit(line::text_delta("…")), step::wait_interrupt()};
}

namespace {
const char* init_name(InitAt when) {
  switch (when) {
    case InitAt::start: return "start";
    case InitAt::first_turn: return "first_turn";
    case InitAt::every_turn: return "every_turn";
    case InitAt::never: return "never";
  }
  return "first_turn";
}
}  // namespace

ClaudeScript& ClaudeScript::turn(const Turn& t) {
  json_["turns"].push_back(steps_json(t));
  return *this;
}

ClaudeScript& ClaudeScript::answer(const std::string& text) {
  std::size_t n = json_.contains("turns") ? json_["turns"].size() : 0;
  TurnShape shape;
  shape.message_id = "msg_" + std::to_string(n + 1);
  return turn(text_turn(text, shape));
}

ClaudeScript& ClaudeScript::on_start(const Turn& steps) {
  json_["on_start"] = steps_json(steps);
  return *this;
}

ClaudeScript& ClaudeScript::default_turn(const Turn& steps) {
  json_["default_turn"] = steps_json(steps);
  return *this;
}

ClaudeScript& ClaudeScript::on_interrupt(const Turn& steps) {
  json_["on_interrupt"] = steps_json(steps);
  return *this;
}

ClaudeScript& ClaudeScript::on_eof(const Turn& steps) {
  json_["on_eof"] = steps_json(steps);
  return *this;
}

ClaudeScript& ClaudeScript::session_id(const std::string& id) {
  json_["session_id"] = id;
  return *this;
}

ClaudeScript& ClaudeScript::init_at(InitAt when) {
  json_["init"] = init_name(when);
  return *this;
}

ClaudeScript& ClaudeScript::absorb_during_turns() {
  json_["absorb"] = true;
  return *this;
}

ClaudeScript& ClaudeScript::command(const std::string& text, const Turn& answer) {
  json_["commands"][text] = steps_json(answer);
  return *this;
}

ClaudeScript& ClaudeScript::auth_identity(const Json& identity) {
  json_["auth"] = {{"stdout", identity}};
  return *this;
}

ClaudeScript& ClaudeScript::auth_output(const std::string& stdout_text, int exit_code,
                                        const std::string& stderr_text) {
  json_["auth"] = {{"stdout", stdout_text}, {"exit", exit_code}, {"stderr", stderr_text}};
  return *this;
}

ClaudeScript& ClaudeScript::auth_hang() {
  json_["auth"] = {{"hang", true}};
  return *this;
}

ClaudeScript exit_before_init(int code, const std::string& stderr_text) {
  Turn steps;
  if (!stderr_text.empty()) steps.then(step::to_stderr(stderr_text));
  return ClaudeScript().on_start(steps.then(step::exit_with(code)));
}

ClaudeScript crash_before_init(const std::string& stderr_text, const std::string& signal) {
  Turn steps;
  if (!stderr_text.empty()) steps.then(step::to_stderr(stderr_text));
  return ClaudeScript().on_start(steps.then(step::kill_self(signal)));
}

// --- recordings ----------------------------------------------------------------------------

namespace {

std::vector<std::string> split_nul(const std::string& data) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t end = data.find('\0', at);
    if (end == std::string::npos) end = data.size();
    out.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool is_number(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// Polls `done` every 10 ms until it holds or `timeout` has passed; the last answer.
template <class F>
bool poll_until(std::chrono::milliseconds timeout, F done) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

EnvScope apply(const EnvPairs& pairs) {
  EnvScope scope;
  for (const auto& [name, value] : pairs) scope.push_back(std::make_unique<ScopedEnv>(name, value));
  return scope;
}

}  // namespace

int Recording::starts() const {
  std::error_code ec;
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir_, ec))
    if (is_number(e.path().filename().string())) ++n;
  return n;
}

bool Recording::wait_starts(int count, std::chrono::milliseconds timeout) const {
  return poll_until(timeout, [&] { return starts() >= count; });
}

fs::path Recording::folder(int n) const {
  fs::path f = dir_ / std::to_string(n);
  if (!fs::is_directory(f)) fail("start {} of {} is not recorded", n, dir_.string());
  return f;
}

std::string Recording::program(int n) const {
  auto all = split_nul(read_text(folder(n) / "argv"));
  return all.empty() ? std::string() : all.front();
}

std::vector<std::string> Recording::argv(int n) const {
  auto all = split_nul(read_text(folder(n) / "argv"));
  if (!all.empty()) all.erase(all.begin());
  return all;
}

std::map<std::string, std::string> Recording::env(int n) const {
  std::map<std::string, std::string> out;
  for (const auto& entry : split_nul(read_text(folder(n) / "environ"))) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

fs::path Recording::cwd(int n) const { return read_text(folder(n) / "cwd"); }

int Recording::pid(int n) const { return std::stoi(read_text(folder(n) / "pid")); }

// --- the fake CLI ----------------------------------------------------------------------------

FakeClaude::FakeClaude(const ClaudeScript& script) : recording_(dir_ / "record"), base_(script) {
  write_script();
}

fs::path FakeClaude::bin() { return fs::path(PELKO_STANDINS_DIR) / "fake-claude"; }

FakeClaude& FakeClaude::script(const ClaudeScript& script) {
  base_ = script;
  write_script();
  return *this;
}

FakeClaude& FakeClaude::for_start(int n, const ClaudeScript& script) {
  per_start_.insert_or_assign(n, script);
  write_script();
  return *this;
}

FakeClaude& FakeClaude::for_agent(const std::string& agent_id, const ClaudeScript& script) {
  per_agent_.insert_or_assign(agent_id, script);
  write_script();
  return *this;
}

void FakeClaude::write_script() const {
  Json doc = base_.json();
  for (const auto& [n, s] : per_start_) doc["starts"][std::to_string(n)] = s.json();
  for (const auto& [id, s] : per_agent_) doc["agents"][id] = s.json();
  // Written whole then renamed, so a process starting meanwhile reads the old or the new.
  fs::path tmp = dir_ / "script.json.tmp";
  write_text(tmp, doc.dump(2));
  fs::rename(tmp, dir_ / "script.json");
}

EnvPairs FakeClaude::env() const {
  return {{"PELKO_CLAUDE_BIN", bin().string()},
          {"FAKE_CLAUDE_SCRIPT", (dir_ / "script.json").string()},
          {"FAKE_CLAUDE_RECORD", recording_.dir().string()}};
}

EnvScope FakeClaude::set_env() const { return apply(env()); }

std::vector<std::string> FakeClaude::stdin_lines(int n) const {
  std::string data = read_text(recording_.folder(n) / "stdin");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    out.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<Json> FakeClaude::stdin_json(int n) const {
  std::vector<Json> out;
  for (const auto& l : stdin_lines(n)) out.push_back(Json::parse(l));
  return out;
}

std::vector<std::string> FakeClaude::wait_stdin_lines(int n, std::size_t count,
                                                      std::chrono::milliseconds timeout) const {
  std::vector<std::string> lines;
  poll_until(timeout, [&] {
    if (!fs::exists(recording_.dir() / std::to_string(n))) return false;
    lines = stdin_lines(n);
    return lines.size() >= count;
  });
  return lines;
}

std::optional<int> FakeClaude::exit_code(int n) const {
  fs::path f = recording_.folder(n) / "exit";
  if (!fs::exists(f)) return std::nullopt;
  return std::stoi(read_text(f));
}

// --- the fake bubblewrap -----------------------------------------------------------------------

FakeBwrap::FakeBwrap() : recording_(dir_ / "record") {
  fs::create_directories(bin_dir());
  fs::create_symlink(fs::path(PELKO_STANDINS_DIR) / "bwrap", bin_dir() / "bwrap");
}

fs::path FakeBwrap::bin_dir() const { return dir_ / "bin"; }

FakeBwrap& FakeBwrap::probe(int exit_code, const std::string& stderr_text) {
  probe_exit_ = exit_code;
  probe_stderr_ = stderr_text;
  return *this;
}

FakeBwrap& FakeBwrap::fail_runs(int exit_code, const std::string& stderr_text) {
  run_exit_ = exit_code;
  run_stderr_ = stderr_text;
  return *this;
}

EnvPairs FakeBwrap::env() const {
  const char* path = std::getenv("PATH");
  EnvPairs pairs = {
      {"PATH", bin_dir().string() + (path && *path ? ":" + std::string(path) : "")},
      {"FAKE_BWRAP_RECORD", recording_.dir().string()},
      {"FAKE_BWRAP_PROBE_EXIT", std::to_string(probe_exit_)},
      {"FAKE_BWRAP_PROBE_STDERR", probe_stderr_}};
  if (run_exit_) {
    pairs.emplace_back("FAKE_BWRAP_RUN_EXIT", std::to_string(*run_exit_));
    pairs.emplace_back("FAKE_BWRAP_RUN_STDERR", run_stderr_);
  }
  return pairs;
}

EnvScope FakeBwrap::set_env() const {
  EnvScope scope = apply(env());
  // A failing-run setting left by an earlier scope must not leak into this one.
  if (!run_exit_) scope.push_back(std::make_unique<ScopedEnv>("FAKE_BWRAP_RUN_EXIT", std::nullopt));
  return scope;
}

const std::vector<std::string>& FakeBwrap::probe_argv() {
  static const std::vector<std::string> argv = {"--ro-bind", "/",     "/",      "--dev",
                                                "/dev",      "--proc", "/proc", "--tmpfs",
                                                "/home",     "true"};
  return argv;
}

}  // namespace pelko::test
