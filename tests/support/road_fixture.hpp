// Test support: the base of the end-to-end roads, where the real CLI runs offline through
// Pelko's own core on one project, directly, inside Pelko's sandbox, and inside it under the
// scope's fallback, as the test's parameter says.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "core/guard_scope.hpp"
#include "core/workspace.hpp"
#include "support/notice_log.hpp"
#include "support/real_claude.hpp"
#include "support/temp.hpp"

namespace pelko::test {

// How a road's CLI runs: directly, inside Pelko's sandbox, or inside it under the scope's
// fallback (the seccomp filter of kernels without the Landlock scope).
enum class Road { Direct, InBubblewrap, InBubblewrapFallback };

// The cases and their names: INSTANTIATE_TEST_SUITE_P(Sandbox, T, road_cases(), road_name).
inline auto road_cases() {
  return ::testing::Values(Road::Direct, Road::InBubblewrap, Road::InBubblewrapFallback);
}
inline std::string road_label(Road road) {
  switch (road) {
    case Road::Direct: return "Direct";
    case Road::InBubblewrap: return "InBubblewrap";
    case Road::InBubblewrapFallback: return "InBubblewrapFallback";
  }
  return "Unknown";
}
inline std::string road_name(const ::testing::TestParamInfo<Road>& info) { return road_label(info.param); }
inline void PrintTo(Road road, std::ostream* os) { *os << road_label(road); }

class OfflineRoadTest : public ::testing::TestWithParam<Road> {
 protected:
  // Skips where the real CLI, or for the sandboxed case bubblewrap, cannot run; else points
  // the CLI at the fake model API. A derived SetUp returns when IsSkipped().
  void SetUp() override {
    if (auto why = real_claude_missing()) GTEST_SKIP() << *why;
    if (auto why = sandboxed() ? bubblewrap_missing() : std::nullopt) GTEST_SKIP() << *why;
    env_ = offline_.set_env();
    if (GetParam() == Road::InBubblewrapFallback) fallback_.emplace("PELKO_SCOPE_FALLBACK", "1");
  }

  bool sandboxed() const { return GetParam() != Road::Direct; }

  // What the chat is told at the run's first confined start: the sandboxed case's only
  // system line besides those a test looks for.
  std::vector<std::string> scope_lines() const {
    if (!sandboxed()) return {};
    return {std::string(scope::limits(scope::current()))};
  }
  // `lines` after the scope's line, as the chat shows them.
  std::vector<std::string> after_scope(std::vector<std::string> lines) const {
    std::vector<std::string> all = scope_lines();
    all.insert(all.end(), lines.begin(), lines.end());
    return all;
  }

  // The project folder added as the window adds it, under `policy` with the sandbox as this
  // case wants it; `core_`, `log_` and `workspace_` are then set.
  void add_project(Policy policy = {}) {
    core_.emplace(Core::create(config_ / "config", 0));
    log_.emplace(io_, core_->subscribe());
    workspace_ = core_->add_workspace(offline_.project(), kDefaultAccountId);
    policy.sandbox = sandboxed();
    io_.run(core_->set_policy(workspace_.id, std::move(policy)));
    workspace_ = *core_->workspace(workspace_.id);
  }

  OfflineClaude offline_;
  EnvScope env_;
  std::optional<ScopedEnv> fallback_;
  ScopedEnv guard_bin_{"PELKO_GUARD_BIN", PELKO_EXE};
  TempDir config_;
  IoThreads io_{4};
  std::optional<Core> core_;
  std::optional<NoticeLog> log_;
  Workspace workspace_;
};

}  // namespace pelko::test
