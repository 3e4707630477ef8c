#include "core/sandbox.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/agents_guard.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/claude_process.hpp"
#include "core/guard_policy.hpp"
#include "core/guard_protected.hpp"
#include "core/workspace.hpp"

namespace pelko {

namespace fs = std::filesystem;

OrderedJson SandboxSupport::to_json() const {
  OrderedJson j;
  j["available"] = available;
  if (reason) j["reason"] = *reason;
  return j;
}

namespace sandbox {
namespace {

constexpr const char* kNotInstalled = "bubblewrap n'est pas installé (paquet « bubblewrap »)";

const std::vector<std::string> kProbeArgs{"--ro-bind", "/",     "/",      "--dev", "/dev",
                                          "--proc",    "/proc", "--tmpfs", "/home", "true"};

const char* const kHiddenMounts[] = {"/home", "/root", "/media", "/mnt", "/run/media", "/run/user"};
const char* const kHomeReadOnly[] = {".local/share/claude", ".local/bin", ".rustup", ".nvm",
                                     ".pyenv", ".gitconfig", ".config/git", "Android/Sdk",
                                     ".android/debug.keystore"};
const char* const kHomeWritable[] = {".cache", ".cargo", "go", ".npm", ".bun", ".gradle", ".m2",
                                     ".local/share/pnpm"};

bool link_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

SandboxSupport run_probe() {
  process::Command cmd;
  cmd.program = "bwrap";
  cmd.args = kProbeArgs;
  process::RunResult result;
  try {
    result = process::run(cmd);
  } catch (const std::exception&) {
    return {false, kNotInstalled};
  }
  if (!result.status.success())
    return {false, "bubblewrap refusé : " + trim(utf8_lossy(result.stderr_bytes))};
  return {true, std::nullopt};
}

// Paths go to bubblewrap as their bytes: a lossy form would name another file.
class ArgList {
 public:
  void add(std::initializer_list<std::string_view> items) {
    for (auto item : items) args_.emplace_back(item);
  }
  void add(std::string_view flag, const fs::path& p) { add({flag, p.native()}); }
  // `flag p p` when p exists (following symbolic links).
  void bind_if_exists(std::string_view flag, const fs::path& p) {
    if (files::exists(p)) add({flag, p.native(), p.native()});
  }
  void mask(const fs::path& p) {
    if (files::is_dir(p)) add("--tmpfs", p);
    else if (files::exists(p)) add({"--ro-bind", "/dev/null", p.native()});
  }
  std::vector<std::string> take() { return std::move(args_); }

 private:
  std::vector<std::string> args_;
};

fs::path home_or_root() { return guard::home_folder().value_or("/root"); }

void add_home_folders(ArgList& a, const SandboxConfig& c) {
  fs::path home = home_or_root();
  if (c.claude_config_dir) {
    a.bind_if_exists("--bind", *c.claude_config_dir);
  } else {
    a.bind_if_exists("--bind", home / ".claude");
    // The CLI's configuration, which it carries on without when it cannot rewrite it.
    a.bind_if_exists("--ro-bind", home / ".claude.json");
  }
  for (const char* p : kHomeReadOnly) a.bind_if_exists("--ro-bind", home / p);
  for (const char* p : kHomeWritable) a.bind_if_exists("--bind", home / p);
}

void add_project(ArgList& a, const SandboxConfig& c) {
  a.bind_if_exists(c.workspace_read_only ? "--ro-bind" : "--bind", c.workspace_dir);
  for (const auto& p : c.pinned) a.bind_if_exists("--bind", p);
  for (const auto& p : c.read_only) a.bind_if_exists("--ro-bind", p);
  for (const auto& p : c.writable) a.bind_if_exists("--bind", p);
  for (const auto& p : c.masked) a.mask(p);
  for (const auto& p : c.unmasked) a.bind_if_exists("--ro-bind", p);
  for (const auto& p : c.unmasked_writable) a.bind_if_exists("--bind", p);
}

// Forbidden entries as folders to hide. Blank entries, and entries naming the project or a
// folder above it, are left out: hiding them would hide the whole project.
std::vector<fs::path> masked_paths(const Workspace& w) {
  std::vector<fs::path> out;
  for (const auto& entry : w.config.policy.forbidden) {
    std::string text = trim(entry);
    if (text.empty()) continue;
    fs::path p = guard::resolve(w.path, text);
    if (!guard::is_under(w.path, p)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<fs::path> binaries() {
  fs::path claude = claude::find_claude();
  std::vector<fs::path> out{agents::guard_exe(), claude};
  std::error_code ec;
  fs::path resolved = fs::canonical(claude, ec);
  if (!ec) out.push_back(std::move(resolved));
  return out;
}

// The folders between `root` and `p`, both left out, when each is a folder and neither
// they nor `p` are symbolic links: only then does a bind land where it is named (over a
// link it would land on, and could expose, the link's target). `p` may be missing.
std::optional<std::vector<fs::path>> folders_between(const fs::path& root, const fs::path& p) {
  std::vector<fs::path> out;
  if (p == root) return out;
  fs::path at = root;
  fs::path rest = p.lexically_relative(root);
  for (auto it = rest.begin(); it != rest.end(); ++it) {
    at /= *it;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(at, ec);
    if (fs::is_symlink(st)) return std::nullopt;
    if (std::next(it) == rest.end()) break;
    if (!fs::is_directory(st)) return std::nullopt;
    out.push_back(at);
  }
  return out;
}

// Makes a missing folder or file empty, so that no agent can make it; false when it stays
// missing. A path that Pelko cannot make is left unbound, as any path that does not exist:
// the agents, with the same rights, cannot make it either.
bool make_empty(const fs::path& path, bool folder, const ProtectedPath& as) {
  try {
    if (folder) {
      files::create_dirs(path);
    } else if (files::create_dirs(path.parent_path()); files::create_exclusive(path, as.content)) {
      fs::permissions(path, static_cast<fs::perms>(as.mode), fs::perm_options::replace);
    }
  } catch (const std::exception& e) {
    log::warn("pelko_core::sandbox", "cannot make {}: {}", utf8_lossy(path.native()), display(e));
  }
  return files::exists(path);
}

// What is bound read-only for `p`: the path itself, made empty when it may be, else its
// folder when that stands in for it; nullopt when nothing does.
std::optional<fs::path> fenced_as(const ProtectedPath& p) {
  if (files::exists(p.path) || p.missing == ProtectedPath::Missing::Folder ||
      p.missing == ProtectedPath::Missing::File)
    return p.path;
  if (p.missing == ProtectedPath::Missing::Parent) return p.path.parent_path();
  return std::nullopt;
}

bool made(const fs::path& target, const ProtectedPath& p) {
  if (files::exists(target)) return true;
  bool folder = target != p.path || p.missing != ProtectedPath::Missing::File;
  return make_empty(target, folder, p);
}

// The root whose mount the path lies in: the last bound of those holding it, or null.
const fs::path* root_of(const fs::path& p, const std::vector<fs::path>& roots) {
  for (auto it = roots.rbegin(); it != roots.rend(); ++it)
    if (guard::is_under(p, *it)) return &*it;
  return nullptr;
}

template <class T>
void add_once(std::vector<T>& list, T item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// What programs outside the sandbox read at their next start is bound read-only wherever
// the sandbox lets agents write (`roots`, in the order they are bound); elsewhere it is
// read-only or hidden already. The folders on the way are pinned, so that no rename frees
// its name, and a read-only folder's caches bound back writable.
void fence_protected_paths(SandboxConfig& c, const std::vector<ProtectedPath>& paths,
                           const std::vector<fs::path>& roots) {
  for (const auto& p : paths) {
    // A project bound read-only keeps its paths so: a pin from an extra folder that holds
    // it (the home) would bind its folders back writable.
    if (c.workspace_read_only && guard::is_under(p.path, c.workspace_dir)) continue;
    auto target = fenced_as(p);
    const fs::path* root = target ? root_of(*target, roots) : nullptr;
    if (!root) continue;
    auto pins = folders_between(*root, *target);
    if (!pins || !made(*target, p)) continue;
    for (auto& pin : *pins) add_once(c.pinned, std::move(pin));
    add_once(c.read_only, *target);
    if (!files::is_dir(*target)) continue;
    for (const auto& cache : p.writable)
      if (make_empty(cache, true, p)) add_once(c.writable, cache);
  }
}

// The CLI names the folder after the working folder as its process sees it: the real path
// where a link leads there, the path as bound where the link lies in the hidden home.
std::vector<std::string> conversation_folder_names(const fs::path& workdir) {
  std::vector<std::string> names{conversation_folder_name(guard::resolve("", workdir.native()))};
  std::error_code ec;
  fs::path real = fs::weakly_canonical(workdir, ec);
  if (!ec) add_once(names, conversation_folder_name(real));
  return names;
}

// The folders the sandbox binds writable, in the order it binds them.
std::vector<fs::path> writable_roots(const SandboxConfig& c) {
  fs::path home = home_or_root();
  std::vector<fs::path> roots{guard::profile_folder(c.claude_config_dir, home)};
  for (const char* p : kHomeWritable) roots.push_back(home / p);
  for (const auto& p : c.extra_write) roots.push_back(guard::resolve("", p.native()));
  if (!c.workspace_read_only) roots.push_back(c.workspace_dir);
  std::erase_if(roots, [](const fs::path& r) { return !files::is_dir(r); });
  return roots;
}

// What the CLI writes into its profile as it works and other CLIs read back: a session's
// shell snapshot, sourced before each of its commands; the files of its environment; the
// records and keys of the running sessions; the copies of the configuration it restores
// from; the editors' connection files. Each session has its own, empty, which end with it.
const char* const kProfilePrivate[] = {"shell-snapshots", "session-env", "sessions", "backups", "ide"};

// The profile's private folders, and its conversations: every project's are hidden, and
// only the member's own folder is shown again.
void add_profile_paths(SandboxConfig& c, const Session& s) {
  fs::path profile = guard::profile_folder(c.claude_config_dir, home_or_root());
  if (!files::is_dir(profile)) return;
  std::error_code ec;
  for (const char* name : kProfilePrivate) {
    fs::create_directories(profile / name, ec);
    c.masked.push_back(profile / name);
  }
  fs::path projects = profile / "projects";
  fs::create_directories(projects, ec);
  c.masked.push_back(projects);
  if (!s.agent_id) return;
  for (const auto& name : conversation_folder_names(c.workdir)) {
    fs::create_directories(projects / name, ec);
    add_once(c.unmasked_writable, projects / name);
  }
}

// The project's own folders per mode. Guard policies hold every session's bearer token: the
// guard folder is hidden and only the member's own policy and folder, which its guard and
// its CLI read, shown again.
void add_session_paths(SandboxConfig& c, const Workspace& w, const Session& s) {
  fs::path dot = w.dot_dir();
  fs::path ui = dot / "ui";
  bool ui_writable = s.mode == Mode::Page || (s.mode == Mode::Normal && s.agent_id == "ui");
  c.workspace_read_only = s.mode != Mode::Normal;
  if (s.mode == Mode::Normal) c.read_only.push_back(dot);
  if (ui_writable) {
    std::error_code ec;
    fs::create_directories(ui, ec);  // it cannot be made inside the read-only ".pelko"
    c.writable.push_back(ui);
  }
  c.masked.push_back(dot / "guard");
  if (s.agent_id) {
    c.unmasked.push_back(guard_policy_file(w.path, *s.agent_id));
    c.unmasked.push_back(guard_member_dir(w.path, *s.agent_id));
  }
  add_profile_paths(c, s);
  fence_protected_paths(c, guard::protected_paths(w.path, c.claude_config_dir, home_or_root()),
                        writable_roots(c));
}

}  // namespace

SandboxSupport Probe::check() {
  if (works_.load()) return {true, std::nullopt};
  SandboxSupport s = run_probe();
  if (s.available) {
    works_.store(true);
  } else {
    log::warn("pelko_core::sandbox", "sandbox unavailable: {}", s.reason.value_or(""));
  }
  return s;
}

Probe& shared_probe() {
  static Probe probe;
  return probe;
}

SandboxSupport support() { return shared_probe().check(); }

std::vector<fs::path> gpu_devices() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it("/dev", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path name = it->path().filename();
    if (utf8_lossy(name.native()).starts_with("nvidia")) out.push_back(fs::path("/dev") / name);
  }
  return out;
}

std::string conversation_folder_name(const fs::path& workdir) {
  constexpr std::size_t kMaxUnits = 200;
  std::string text = utf8_lossy(workdir.native());
  std::string name;
  std::int32_t hash = 0;
  auto unit = [&](char16_t u) {
    hash = static_cast<std::int32_t>(static_cast<std::uint32_t>(hash) * 31u + u);
    bool alnum = u < 0x80 && std::isalnum(static_cast<unsigned char>(u));
    name += alnum ? static_cast<char>(u) : '-';
  };
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = next_char(text, at);
    if (c >= 0x10000) {
      unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
  if (name.size() <= kMaxUnits) return name;
  std::uint64_t rest = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(hash)));
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[rest % 36]);
    rest /= 36;
  } while (rest != 0);
  return name.substr(0, kMaxUnits) + "-" + digits;
}

std::vector<std::string> bwrap_args(const SandboxConfig& c) {
  ArgList a;
  a.add({"--die-with-parent", "--new-session", "--unshare-pid", "--ro-bind", "/", "/", "--dev",
         "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  for (const char* p : kHiddenMounts)
    if (files::exists(p)) a.add("--tmpfs", p);
  add_home_folders(a, c);
  for (const auto& p : c.binaries)
    if (!link_at(p)) a.bind_if_exists("--ro-bind", p);
  for (const auto& p : c.extra_read) a.bind_if_exists("--ro-bind", p);
  for (const auto& p : c.extra_write) a.bind_if_exists("--bind", p);
  if (c.gpu) {
    for (const auto& p : gpu_devices()) a.bind_if_exists("--dev-bind", p);
    a.bind_if_exists("--dev-bind", "/dev/dri");
  }
  add_project(a, c);
  a.add("--chdir", c.workdir);
  return a.take();
}

// The CLI keeps its conversations in its profile folder. A folder that does not exist yet
// would not be bound, and the first session's transcripts would vanish with the sandbox,
// so that the next session could not resume them: create it (private) first.
void ensure_profile_folder(const std::optional<fs::path>& claude_config_dir) {
  fs::path folder = guard::profile_folder(claude_config_dir, home_or_root());
  if (files::is_dir(folder)) return;
  std::error_code ec;
  if (fs::create_directories(folder, ec))
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

std::optional<std::vector<std::string>> args(const Workspace& workspace, const fs::path& workdir,
                                             const std::optional<fs::path>& claude_config_dir,
                                             const Session& session, Probe& probe) {
  const Policy& policy = workspace.config.policy;
  if (!policy.sandbox) return std::nullopt;
  SandboxSupport support = probe.check();
  if (!support.available)
    fail("bac à sable indisponible ({}). Aucun agent ne démarre sans bac à sable ; pour "
         "l'accepter, désactivez-le dans Sécurité.",
         support.reason.value_or(""));
  ensure_profile_folder(claude_config_dir);
  SandboxConfig c;
  c.workspace_dir = workspace.path;
  c.workdir = workdir;
  c.binaries = binaries();
  OutsidePaths outside = policy.outside_paths();
  c.extra_read = std::move(outside.read);
  c.extra_write = std::move(outside.write);
  c.claude_config_dir = claude_config_dir;
  c.gpu = policy.gpu;
  c.masked = masked_paths(workspace);
  add_session_paths(c, workspace, session);
  return bwrap_args(c);
}

}  // namespace sandbox
}  // namespace pelko
