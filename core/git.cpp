#include "core/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/git_watch.hpp"

namespace pelko::git {

namespace fs = std::filesystem;

namespace {

// Before every command: no hooks, no file-system monitor, no signing program, and file names
// that are never read as patterns (a file named "*" must not widen a commit).
const std::vector<std::string>& safe_options() {
  static const std::vector<std::string> options{
      "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
      "-c", "commit.gpgSign=false",     "--literal-pathspecs"};
  return options;
}

process::RunResult run_raw(const fs::path& folder, const std::vector<std::string>& args,
                           const std::vector<std::string>& blank_keys) {
  process::Command command;
  command.program = "git";
  command.args = safe_options();
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.working_dir = folder;
  // Through the environment rather than "-c": a driver name may hold a "=", which "-c" would
  // split at.
  if (!blank_keys.empty()) {
    command.set_env("GIT_CONFIG_COUNT", std::to_string(blank_keys.size()));
    for (std::size_t i = 0; i < blank_keys.size(); ++i) {
      command.set_env(fmt::format("GIT_CONFIG_KEY_{}", i), blank_keys[i]);
      command.set_env(fmt::format("GIT_CONFIG_VALUE_{}", i), "");
    }
  }
  try {
    return process::run(command);
  } catch (const std::exception& e) {
    throw Error("git introuvable", e);
  }
}

// The filter driver commands the repository's configuration defines ("filter.<name>.clean",
// ".smudge", ".process"): git would run them on `add` and `status`. An empty command turns a
// driver off. A configuration that cannot be read defines none.
std::vector<std::string> filter_commands(const fs::path& folder) {
  std::vector<std::string> keys;
  process::RunResult r;
  try {
    r = run_raw(folder, {"config", "--null", "--get-regexp", "^filter\\."}, {});
  } catch (const Error&) {
    return keys;
  }
  if (!r.status.success()) return keys;
  std::string_view rest = r.stdout_bytes;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    std::string_view key = entry.substr(0, entry.find('\n'));
    if (key.ends_with(".clean") || key.ends_with(".smudge") || key.ends_with(".process"))
      keys.emplace_back(key);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return keys;
}

std::vector<std::string> with_paths(std::vector<std::string> args,
                                    const std::vector<std::string>& paths) {
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

// Missing counts as empty. Anything but a regular file is refused without reading it: an
// agent could plant a link to a secret (whose text would be written back where it can read
// it) or a pipe that never ends.
std::string read_exclude(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) fail("{} n'est pas un fichier ordinaire", path.string());
    files::throw_errno(path.string());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) files::throw_errno(path.string());
  if (!S_ISREG(st.st_mode)) fail("{} n'est pas un fichier ordinaire", path.string());
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::throw_errno(path.string());
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

bool is_commit_type(std::string_view word) {
  static constexpr std::string_view kTypes[] = {"feat", "fix",  "docs", "style", "refactor",
                                                "perf", "test", "build", "ci",   "chore"};
  for (std::string_view t : kTypes)
    if (word == t) return true;
  return false;
}

}  // namespace

std::string git(const fs::path& folder, const std::vector<std::string>& args) {
  // What an agent planted a moment ago is not there for this command to follow.
  git_watch::sweep(folder);
  process::RunResult r = run_raw(folder, args, filter_commands(folder));
  if (!r.status.success())
    fail("git {} : {}", fmt::join(args, " "), trim(utf8_lossy(r.stderr_bytes)));
  return trim(utf8_lossy(r.stdout_bytes));
}

bool is_repo(const fs::path& folder) {
  try {
    return git(folder, {"rev-parse", "--is-inside-work-tree"}) == "true";
  } catch (const std::exception&) {
    return false;
  }
}

std::string changes(const fs::path& folder, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  try {
    return git(folder, with_paths({"status", "--short"}, paths));
  } catch (const std::exception&) {
    return {};
  }
}

bool commit_files(const fs::path& folder, const std::vector<std::string>& paths,
                  const std::string& message) {
  if (paths.empty()) return false;
  git(folder, with_paths({"add", "-A"}, paths));
  try {
    git(folder, with_paths({"diff", "--cached", "--quiet"}, paths));
    return false;  // nothing of these paths is staged
  } catch (const Error&) {
    // A non-zero exit is how git says there are staged differences.
  }
  // Naming the paths commits exactly them: whatever else sits in the index stays there.
  git(folder, with_paths({"-c", fmt::format("user.name={}", kCommitName), "-c",
                          fmt::format("user.email={}", kCommitEmail), "commit", "-q",
                          "--no-verify", "-m", message},
                         paths));
  return true;
}

std::string commit_message(std::string_view id, std::string_view title) {
  std::string_view first = title.substr(0, title.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::string subject = trim(first);

  std::string_view candidate(subject);
  std::size_t colon = candidate.find(':');
  bool typed = false;
  if (colon != std::string_view::npos) {
    candidate = candidate.substr(0, std::min(colon, candidate.find('(')));
    while (candidate.ends_with('!')) candidate.remove_suffix(1);
    typed = is_commit_type(candidate);
  }
  if (typed) return fmt::format("{} ({})", subject, id);
  return fmt::format("feat: {} ({})", subject, id);
}

void exclude_runtime_files(const fs::path& folder) {
  fs::path path = git(folder, {"rev-parse", "--git-path", "info/exclude"});
  if (path.is_relative()) path = folder / path;
  std::string text = read_exclude(path);
  if (text.find(kExcludeMarker) != std::string::npos) return;
  files::create_dirs(path.parent_path());
  text += kRuntimeBlock;
  files::write_atomic(path, text);
}

}  // namespace pelko::git
