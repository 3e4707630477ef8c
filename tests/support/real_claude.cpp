#include "support/real_claude.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "core/guard_policy.hpp"
#include "core/sandbox.hpp"
#include "support/netns.hpp"

extern char** environ;

namespace pelko::test {

namespace fs = std::filesystem;

std::optional<fs::path> real_claude_bin() {
  std::string path = PELKO_REAL_CLAUDE;
  if (path.empty()) return std::nullopt;
  return fs::path(path);
}

std::optional<std::string> real_claude_missing() {
  auto bin = real_claude_bin();
  if (!bin) return "the real claude CLI was not found at configure time (run scripts/claude-code)";
  if (::access(bin->c_str(), X_OK) != 0)
    return fmt::format("the real claude CLI {} cannot be run: {}", bin->string(),
                       std::strerror(errno));
  if (auto why = network_isolation_missing())
    return "the real claude CLI needs an isolated network: " + *why;
  return std::nullopt;
}

std::optional<std::string> bubblewrap_missing() {
  auto support = sandbox::support();
  if (support.available) return std::nullopt;
  return "bubblewrap does not work here: " + support.reason.value_or("?");
}

// ---- OfflineClaude ----

OfflineClaude::OfflineClaude(std::vector<ModelReply> script)
    : home_(dir_ / "home"),
      project_(dir_ / "project"),
      tmp_(dir_ / "tmp"),
      api_(std::move(script)) {
  for (const auto& dir : {home_, project_, tmp_}) fs::create_directories(dir);
}

EnvPairs OfflineClaude::env() const {
  EnvPairs env{
      {"ANTHROPIC_BASE_URL", api_.base_url()},
      {"ANTHROPIC_API_KEY", "sk-ant-fake-key-for-tests"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"XDG_CACHE_HOME", (home_ / ".cache").string()},
      {"XDG_DATA_HOME", (home_ / ".local/share").string()},
      {"XDG_STATE_HOME", (home_ / ".local/state").string()},
      {"TMPDIR", tmp_.string()},
  };
  if (auto bin = real_claude_bin()) env.emplace_back("PELKO_CLAUDE_BIN", bin->string());
  return env;
}

std::vector<std::string> OfflineClaude::stray_variables() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE")) names.push_back(name);
  }
  return names;
}

EnvScope OfflineClaude::set_env() const {
  EnvScope scope;
  for (const auto& name : stray_variables())
    scope.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  for (const auto& [name, value] : env()) scope.push_back(std::make_unique<ScopedEnv>(name, value));
  return scope;
}

fs::path OfflineClaude::policy_file(const std::string& agent_id) const {
  return guard_policy_file(project_, agent_id);
}

std::string OfflineClaude::guarded_settings(const fs::path& guard_exe,
                                            const persona::GuardRules& rules,
                                            const std::string& agent_id) const {
  auto policy = persona::guard_policy(rules, project_, agent_id, project_, false, std::nullopt);
  write_guard_policy(policy_file(agent_id), policy);
  return persona::settings(rules, project_, policy_file(agent_id), guard_exe);
}

// ---- Guard verdicts ----

std::map<std::string, Json> tool_results_by_id(const Json& body) {
  std::map<std::string, Json> results;
  for (const auto& block : tool_results(body)) results[block.value("tool_use_id", "")] = block;
  return results;
}

void expect_echo_ran_and_policy_refused(std::map<std::string, Json>& results,
                                        const std::string& policy) {
  EXPECT_FALSE(results["toolu_echo"].value("is_error", true));
  EXPECT_EQ(tool_result_text(results["toolu_echo"]), "ok");

  EXPECT_TRUE(results["toolu_policy"].value("is_error", false));
  EXPECT_NE(tool_result_text(results["toolu_policy"])
                .find("Blocked by Pelko: " + policy + " is a forbidden folder."),
            std::string::npos)
      << tool_result_text(results["toolu_policy"]);
}

// ---- IoThreads ----

IoThreads::IoThreads(std::size_t threads) : work_(io_.get_executor()) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace pelko::test
