/*
 * Turns a list of shell command lines into one text report. The entries are cleaned, the sandbox
 * arguments are obtained once, and each command is then built, awaited under the time limit and
 * turned into a report line. A command starts only after the one before it has succeeded, so the
 * first failure, time-out or exception ends the loop and marks the report as not passed.
 */
#include "core/checks.hpp"

#include <deque>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/text.hpp"
#include "core/claude_process.hpp"
#include "core/guard_scope.hpp"

namespace pelko::checks {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> commands_of(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string t = trim(e);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

process::Command prepare(const std::string& check, const fs::path& folder,
                         const std::optional<std::vector<std::string>>& sandbox) {
  // The entry reaches the shell as one argument, so pipes, quotes and operators such as && work in
  // it. The same sandbox value serves every check of a run.
  scope::Command started = scope::command(sandbox, {"sh", "-c", check});
  process::Command command;
  command.program = std::move(started.program);
  command.args = std::move(started.args);
  command.working_dir = folder;
  for (auto& [name, value] : claude::toolchain_env()) command.set_env(std::move(name), std::move(value));
  command.unset_env("CDPATH");  // a check's `cd dir` stays in the project, as the agent's did
  return command;
}

std::string text_or_empty(std::string bytes) { return is_utf8(bytes) ? std::move(bytes) : ""; }

// 900 s reads "15".
std::string minutes(std::chrono::milliseconds limit) {
  // Dividing as double keeps the fraction: 90000 ms reads "1.5", not "1".
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 60000.0);
}

}  // namespace

async::awaitable<Outcome> run(process::Command command) {
  process::RunResult r = co_await process::run_async(std::move(command));
  // The newline keeps an unterminated last line of stdout apart from the first line of stderr: "a"
  // and "b" give "a\nb".
  co_return Outcome{r.status.success(),
                    text_or_empty(std::move(r.stdout_bytes)) + "\n" +
                        text_or_empty(std::move(r.stderr_bytes))};
}

std::string tail(std::string_view output) {
  // The views point into the caller's text, so nothing is copied until the join builds the result.
  std::deque<std::string_view> kept;
  while (true) {
    std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A last line with no "\n" after it keeps its "\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank(line)) {
      kept.push_back(line);
      if (kept.size() > kTailLines) kept.pop_front();
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return fmt::format("{}", fmt::join(kept, "\n"));
}

async::awaitable<std::optional<Report>> run_all(std::vector<std::string> entries, fs::path folder,
                                                SandboxArgs sandbox_args,
                                                std::chrono::milliseconds limit) {
  std::vector<std::string> checks = commands_of(entries);
  if (checks.empty()) co_return std::nullopt;

  // A workspace whose sandbox is on never runs its checks unconfined.
  std::optional<std::vector<std::string>> sandbox;
  try {
    sandbox = sandbox_args();
  } catch (const std::exception& e) {
    co_return Report{fmt::format("checks could not run: {}", e.what()), false};
  }

  std::vector<std::string> lines;
  bool passed = true;
  for (const auto& check : checks) {
    std::optional<Outcome> got;
    try {
      // An empty result means the limit passed; a failure to start is thrown instead. The local
      // vector does not hide the namespace here, as a name before :: is looked up among namespaces
      // and types only.
      got = co_await async::with_timeout(checks::run(prepare(check, folder, sandbox)), limit);
    } catch (const std::exception& e) {
      lines.push_back(fmt::format("✘ {}: {}", check, e.what()));
      passed = false;
      break;
    }
    if (!got) {
      lines.push_back(fmt::format("✘ {}: no answer after {} minutes", check, minutes(limit)));
      passed = false;
      break;
    }
    if (!got->success) {
      lines.push_back(fmt::format("✘ {}\n{}", check, tail(got->output)));
      passed = false;
      break;
    }
    lines.push_back(fmt::format("✔ {}", check));
  }
  co_return Report{fmt::format("{}", fmt::join(lines, "\n")), passed};
}

}  // namespace pelko::checks
