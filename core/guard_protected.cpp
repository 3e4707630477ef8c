#include "core/guard_protected.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "core/base/files.hpp"
#include "core/guard_policy.hpp"

namespace pelko {
namespace fs = std::filesystem;

namespace {

using Missing = ProtectedPath::Missing;

// Git folders nest through submodules and name one another: a bound on the depth keeps a
// planted loop or a deep tree from holding a session start.
constexpr int kMaxGitDepth = 16;

// The start of a regular file (links followed), at most `max` bytes; nullopt for anything
// else. Never blocks on a pipe.
std::optional<std::string> small_file(const fs::path& file, std::size_t max) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text(max, '\0');
  ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, text.data(), text.size()) : -1;
  ::close(fd);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The first line, as git reads its ".git" and "commondir" files: line ends dropped; nullopt
// when empty.
std::optional<std::string> first_line(const fs::path& file) {
  auto text = small_file(file, 4096);
  if (!text) return std::nullopt;
  text->resize(std::min(text->size(), text->find('\n')));
  while (!text->empty() && text->back() == '\r') text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The values of `key` in the sections named `section` (any subsection) of a git
// configuration file, as git's simple form writes them: "key = value", quotes removed.
// What a finer reading of the format would add (continued lines, escapes) only names paths
// that the plain reading also lists or that git itself would not find.
std::vector<std::string> config_values(const fs::path& file, std::string_view section,
                                       std::string_view key) {
  std::vector<std::string> out;
  auto text = small_file(file, 1 << 20);
  if (!text) return out;
  bool in_section = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string line = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::string name = lower(line.substr(1, line.find_first_of(" \t\"]", 1) - 1));
      in_section = name == section;
      continue;
    }
    auto eq = line.find('=');
    if (!in_section || eq == std::string::npos || lower(trimmed(line.substr(0, eq))) != key) continue;
    std::string value = trimmed(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

// Sub-folders, not through links, sorted so that the list comes out the same every time.
std::vector<fs::path> folders_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

class Paths {
 public:
  explicit Paths(std::vector<ProtectedPath>& out) : out_(out) {}

  void push(ProtectedPath entry) {
    if (std::find(out_.begin(), out_.end(), entry) == out_.end()) out_.push_back(std::move(entry));
  }
  void push(fs::path p, Missing missing = Missing::LeftOpen) { push({std::move(p), missing}); }
  // Made empty when missing.
  void push_file(fs::path p, std::string content = {}, unsigned mode = 0644) {
    push({std::move(p), Missing::File, std::move(content), mode});
  }

 private:
  std::vector<ProtectedPath>& out_;
};

// Git reads a "commondir" or a "config.worktree" that is there differently from none (and
// libgit2 and cargo cannot read a repository whose folder has a "commondir"): those that are
// there are kept as they are, and a missing one is left missing (git_watch moves away one that
// appears during a session).
class GitFolders {
 public:
  explicit GitFolders(Paths& out) : out_(out) {}

  void add(const fs::path& git_dir, int depth) {
    if (depth > kMaxGitDepth || seen(seen_, git_dir)) return;
    if (auto common = common_dir(git_dir)) {
      // A linked worktree's folder: git takes the hooks and configuration from the common one.
      add_linked(git_dir);
      add(*common, depth + 1);
      return;
    }
    folders_.push_back({git_dir, false});
    out_.push(git_dir / "hooks", Missing::Folder);
    out_.push_file(git_dir / "config");
    out_.push(git_dir / "config.worktree");
    out_.push(git_dir / "commondir");
    // Each linked worktree finds its configuration through these.
    for (const auto& linked : folders_in(git_dir / "worktrees")) add_linked(linked);
    // A submodule's folder names its working tree, whose ".git" file leads back here.
    for (const auto& tree : config_values(git_dir / "config", "core", "worktree"))
      add_worktree(guard::resolve(git_dir, tree), depth + 1);
    add_modules(git_dir / "modules", depth + 1);
  }

  // The submodules that `.gitmodules` of the working tree `tree` lists.
  void add_submodules(const fs::path& tree, int depth) {
    for (const auto& path : config_values(tree / ".gitmodules", "submodule", "path")) {
      fs::path at = guard::resolve(tree, path);
      if (at != tree && guard::is_under(at, tree)) add_worktree(at, depth + 1);
    }
  }

  const std::vector<guard::GitFolder>& folders() const { return folders_; }

 private:
  void add_linked(const fs::path& git_dir) {
    if (std::none_of(folders_.begin(), folders_.end(),
                     [&](const guard::GitFolder& f) { return f.path == git_dir; }))
      folders_.push_back({git_dir, true});
    out_.push(git_dir / "commondir");
    out_.push(git_dir / "config.worktree");
  }

  // The folder that "commondir" names, unless it is `git_dir` itself (as "." names it): git
  // then reads this folder's own hooks and configuration.
  static std::optional<fs::path> common_dir(const fs::path& git_dir) {
    auto line = first_line(git_dir / "commondir");
    if (!line) return std::nullopt;
    fs::path common = guard::resolve(git_dir, *line);
    std::error_code ec;
    if (common == guard::resolve("", git_dir.native()) || fs::equivalent(common, git_dir, ec))
      return std::nullopt;
    return common;
  }

  // A submodule's working tree: its ".git" file (or an embedded git folder), and its own
  // submodules. One that is not checked out keeps its folder read-only: a ".git" file planted
  // there would lead the user's git into a git folder of the agent's.
  void add_worktree(const fs::path& tree, int depth) {
    if (depth > kMaxGitDepth || seen(seen_trees_, tree)) return;
    fs::path dot_git = tree / ".git";
    if (files::is_regular(dot_git)) {
      out_.push(dot_git);
      if (auto named = first_line(dot_git); named && named->starts_with("gitdir: "))
        add(guard::resolve(tree, std::string_view(*named).substr(8)), depth + 1);
    } else if (files::is_dir(dot_git)) {
      add(dot_git, depth + 1);
    } else {
      out_.push(dot_git, Missing::Parent);
    }
    add_submodules(tree, depth + 1);
  }

  // Submodule names may hold slashes: their git folders lie at any depth under "modules".
  void add_modules(const fs::path& folder, int depth) {
    if (depth > kMaxGitDepth) return;
    for (const auto& sub : folders_in(folder)) {
      if (files::exists(sub / "HEAD"))
        add(sub, depth + 1);
      else
        add_modules(sub, depth + 1);
    }
  }

  static bool seen(std::vector<fs::path>& list, const fs::path& p) {
    if (std::find(list.begin(), list.end(), p) != list.end()) return true;
    list.push_back(p);
    return false;
  }

  Paths& out_;
  std::vector<fs::path> seen_, seen_trees_;
  std::vector<guard::GitFolder> folders_;
};

// The project's git folders, their protected paths pushed to `out` on the way.
std::vector<guard::GitFolder> add_git(Paths& out, const fs::path& project) {
  GitFolders git(out);
  fs::path dot_git = project / ".git";
  if (files::is_regular(dot_git)) {
    // A worktree's or a submodule's ".git" file names its git folder.
    out.push(dot_git);
    if (auto named = first_line(dot_git); named && named->starts_with("gitdir: "))
      git.add(guard::resolve(project, std::string_view(*named).substr(8)), 0);
  } else {
    git.add(dot_git, 0);
  }
  git.add_submodules(project, 0);
  return git.folders();
}

void add_project(Paths& out, const fs::path& project) {
  add_git(out, project);
  out.push(project / ".claude", Missing::Folder);
}

// What the CLI loads from its profile at its start, as empty files: those a user edits, and
// the CLI's own placeholders, read-only and empty, which it reads as no file at all (an
// empty ".config.json" with write permission would become its configuration file).
const char* const kProfileFiles[] = {"settings.json", "settings.local.json", "CLAUDE.md"};
const char* const kProfilePlaceholders[] = {
    ".config.json",   "remote-settings.json", "remote-settings-consent.json", "policy-limits.json",
    "scheduled_tasks.json", "launch.json", "daemon.json", "loop.md"};
const char* const kProfileFolders[] = {"agents", "commands", "skills",    "hooks",  "plugins",
                                       "output-styles", "local", "rules", "workflows", "routines",
                                       "jobs", "daemon", "cowork_plugins", "state", "dev-mods"};

void add_profile(Paths& out, const fs::path& profile, const fs::path& config_file) {
  for (const char* name : kProfileFiles) out.push_file(profile / name);
  for (const char* name : kProfilePlaceholders) out.push_file(profile / name, "", 0444);
  for (const char* name : kProfileFolders) out.push(profile / name, Missing::Folder);
  // The CLI reads "{}" as it reads no file; an empty one makes it warn at every start.
  out.push_file(config_file, "{}", 0600);
}

// A tool folder of the home: what the tool runs (`programs`, folders) or reads as its
// configuration (`config`, files) is read-only; `caches` stay writable when the folder
// itself has to be read-only.
struct ToolFolder {
  const char* folder;
  std::vector<const char*> programs, config, caches;
};

const ToolFolder kToolFolders[] = {
    {".cargo", {"bin"}, {"env", "config.toml", "config", "credentials.toml", "credentials"},
     {"registry", "git"}},
    {"go", {"bin"}, {}, {}},
    {".bun", {"bin"}, {}, {}},
    {".gradle", {"init.d"}, {"init.gradle", "init.gradle.kts", "gradle.properties"},
     {"caches", "daemon", "native", "wrapper", "jdks", "notifications", ".tmp"}},
    {".m2", {}, {"settings.xml", "settings-security.xml", "toolchains.xml", "extensions.xml"},
     {"repository", "wrapper"}},
};

void add_tools(Paths& out, const fs::path& home) {
  for (const auto& tool : kToolFolders) {
    fs::path folder = home / tool.folder;
    std::vector<fs::path> caches;
    for (const char* c : tool.caches) caches.push_back(folder / c);
    for (const char* p : tool.programs) out.push(folder / p, Missing::Folder);
    for (const char* c : tool.config) out.push({folder / c, Missing::Parent, {}, 0644, caches});
  }
  // Bun's programs are links into its global install: that too, where there is one.
  out.push(home / ".bun/install/global");
  // pnpm's home holds its programs and their packages, all but the package store.
  fs::path pnpm = home / ".local/share/pnpm";
  out.push({pnpm, Missing::LeftOpen, {}, 0644, {pnpm / "store"}});
}

// The window's web data and cache folders, named after the application's id.
constexpr const char* kAppId = "app.pelko.desktop";

// A base folder as the XDG variable sets it (an absolute path only), else its default.
std::vector<fs::path> xdg_bases(const char* variable, const fs::path& fallback) {
  std::vector<fs::path> out{fallback};
  const char* set = std::getenv(variable);
  if (set && *set == '/' && fs::path(set) != fallback) out.emplace_back(set);
  return out;
}

// Both the variable's folder and the default: the application's library path is fixed when
// it is built, the web folders when it runs.
void add_pelko(Paths& out, const fs::path& home) {
  for (const auto& cache : xdg_bases("XDG_CACHE_HOME", home / ".cache")) {
    out.push(cache / "pelko", Missing::Folder);
    out.push(cache / kAppId, Missing::Folder);
  }
  for (const auto& data : xdg_bases("XDG_DATA_HOME", home / ".local/share"))
    out.push(data / kAppId, Missing::Folder);
}

const char* const kSharedFolders[] = {"file-history", "todos", "tasks", "plans", "paste-cache",
                                      "image-cache", "debug", "telemetry", "statsig"};
const char* const kSharedFiles[] = {"history.jsonl", "stats-cache.json"};

}  // namespace

namespace guard {

fs::path profile_folder(const std::optional<fs::path>& claude_config_dir, const fs::path& home) {
  return claude_config_dir ? *claude_config_dir : home / ".claude";
}

std::vector<GitFolder> git_folders(const fs::path& project) {
  std::vector<ProtectedPath> unused;
  Paths paths(unused);
  return add_git(paths, project);
}

std::vector<ProtectedPath> protected_paths(const fs::path& project,
                                           const std::optional<fs::path>& claude_config_dir,
                                           const std::optional<fs::path>& home) {
  std::vector<ProtectedPath> out;
  Paths paths(out);
  add_project(paths, project);
  // With an account's profile folder the CLI keeps its configuration file there too.
  if (claude_config_dir)
    add_profile(paths, *claude_config_dir, *claude_config_dir / ".claude.json");
  else if (home)
    add_profile(paths, *home / ".claude", *home / ".claude.json");
  if (home) {
    add_tools(paths, *home);
    add_pelko(paths, *home);
  }
  return out;
}

fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? resolve("", fs::absolute(p, ec).native()) : real;
}

std::vector<fs::path> hidden_paths(const PelkoPlaces& places) {
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& p) {
    if (p.empty()) return;
    fs::path real = real_path(p);
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(std::move(real));
  };
  add(places.state_dir);
  for (const auto& project : places.other_projects) add(project);
  return out;
}

std::vector<ProtectedPath> profile_shared(const fs::path& profile) {
  std::vector<ProtectedPath> out;
  for (const char* name : kSharedFolders) out.push_back({profile / name, Missing::Folder});
  for (const char* name : kSharedFiles) out.push_back({profile / name, Missing::File, "", 0600});
  return out;
}

}  // namespace guard
}  // namespace pelko
