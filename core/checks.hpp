// Project checks: runs a workspace's own check commands one after the other with a shell,
// inside the workspace's sandbox when it has one, and reports which passed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/process.hpp"

namespace pelko::checks {

// A check that runs longer is killed and reported as not answering.
inline constexpr std::chrono::seconds kTimeLimit{900};
// Lines of a failing check's output shown in the report.
inline constexpr std::size_t kTailLines = 60;

struct Outcome {
  bool success = false;  // exit code 0, no signal
  std::string output;    // stdout, "\n", stderr; a stream that is not UTF-8 counts as empty
  bool operator==(const Outcome&) const = default;
};

// One line per command run: "✔ {cmd}", "✘ {cmd}\n{tail}", "✘ {cmd}: no answer after {}
// minutes" or "✘ {cmd}: {error}"; commands after the first failure are not run.
struct Report {
  std::string text;
  bool passed = false;
  bool operator==(const Report&) const = default;
};

// The sandbox of the workspace's checks, built as for its agents (`Core::sandbox_args` with
// the project folder as working folder and the account's CLI profile folder): nullopt when the
// workspace's sandbox is off, else the bubblewrap arguments that go before "--". It throws
// when the sandbox is on but cannot be had; the checks then do not run at all. Called only
// when there is a command to run.
using SandboxArgs = std::function<std::optional<std::vector<std::string>>()>;

// Runs the policy's "checks" entries (trimmed, blank ones dropped) in `folder`, each bounded by
// `limit`, with the toolchain variables added to the environment. Nothing when there is no
// command; ("checks could not run: {}", false) when the sandbox arguments cannot be built.
// `Core::run_checks(workspace)` is this with the workspace's policy checks, its path and its
// sandbox arguments.
async::awaitable<std::optional<Report>> run_all(std::vector<std::string> entries,
                                                std::filesystem::path folder,
                                                SandboxArgs sandbox_args,
                                                std::chrono::milliseconds limit = kTimeLimit);

// Runs a prepared command to its end, reading both output streams; the caller bounds it with
// a time limit (the process is killed when the caller stops waiting). A failure to start or
// to wait is thrown.
async::awaitable<Outcome> run(process::Command command);

// The last `kTailLines` lines of the output that are not blank, as they are, joined with
// "\n" (a "\r" before each "\n" removed).
std::string tail(std::string_view output);

}  // namespace pelko::checks
