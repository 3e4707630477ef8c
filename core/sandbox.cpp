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

// /run holds the machine's daemons' sockets (the container engine's, the system bus, the
// printers', the databases') and the users' runtime folders: none is the agents'.
const char* const kHiddenMounts[] = {"/home", "/root", "/media", "/mnt", "/run"};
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
  void link(const fs::path& target, const fs::path& p) { add({"--symlink", target.native(), p.native()}); }
  void mask(const fs::path& p) {
    if (files::is_dir(p)) add("--tmpfs", p);
    else if (files::exists(p)) add({"--ro-bind", "/dev/null", p.native()});
  }
  std::vector<std::string> take() { return std::move(args_); }

 private:
  std::vector<std::string> args_;
};

fs::path home_or_root() { return guard::home_folder().value_or("/root"); }

struct Bind {
  const char* flag;
  fs::path path;
};

// What the sandbox puts back over the hidden home: the CLI profile, the tool folders and the
// binaries.
std::vector<Bind> put_backs(const SandboxConfig& c) {
  fs::path home = home_or_root();
  std::vector<Bind> out;
  if (c.claude_config_dir) {
    out.push_back({"--bind", *c.claude_config_dir});
  } else {
    out.push_back({"--bind", home / ".claude"});
    // The CLI's configuration, which it carries on without when it cannot rewrite it.
    out.push_back({"--ro-bind", home / ".claude.json"});
  }
  for (const char* p : kHomeReadOnly) out.push_back({"--ro-bind", home / p});
  for (const char* p : kHomeWritable) out.push_back({"--bind", home / p});
  for (const auto& p : c.binaries)
    if (!link_at(p)) out.push_back({"--ro-bind", p});
  return out;
}

// What the resolver and the programs of /etc read through /run comes back read-only, and
// /run/shm (POSIX shared memory, semaphores) leads to the sandbox's own /dev/shm.
void add_run(ArgList& a) {
  if (!files::exists("/run")) return;
  a.link("/dev/shm", "/run/shm");
  LinksInto through = links_into("/etc", "/run");
  for (const auto& [link, target] : through.links) a.link(target, link);
  for (const auto& p : through.files) a.bind_if_exists("--ro-bind", p);
}

bool held_by_any(const fs::path& p, const std::vector<fs::path>& folders) {
  fs::path real = guard::real_path(p);
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& f) { return guard::is_under(real, f); });
}

// The hidden places that hold the project or a put-back folder.
std::vector<fs::path> holding(const SandboxConfig& c, const std::vector<Bind>& backs) {
  std::vector<fs::path> out;
  for (const auto& hidden : c.hidden) {
    auto in = [&hidden](const fs::path& p) { return guard::is_under(guard::real_path(p), hidden); };
    if (in(c.workspace_dir) || in(c.workdir) ||
        std::any_of(backs.begin(), backs.end(), [&](const Bind& b) { return in(b.path); }))
      out.push_back(hidden);
  }
  return out;
}

// Those are hidden over the extra folders too, and what the sandbox puts back in them is
// bound again; the project follows.
void add_holding(ArgList& a, const std::vector<fs::path>& holding, const std::vector<Bind>& backs) {
  for (const auto& p : holding) a.mask(p);
  for (const auto& b : backs)
    if (held_by_any(b.path, holding)) a.bind_if_exists(b.flag, b.path);
}

void add_project(ArgList& a, const SandboxConfig& c, const std::vector<fs::path>& holding) {
  a.bind_if_exists(c.workspace_read_only ? "--ro-bind" : "--bind", c.workspace_dir);
  for (const auto& p : c.pinned) a.bind_if_exists("--bind", p);
  for (const auto& p : c.read_only) a.bind_if_exists("--ro-bind", p);
  for (const auto& p : c.writable) a.bind_if_exists("--bind", p);
  for (const auto& p : c.masked) a.mask(p);
  for (const auto& p : c.hidden)
    if (std::find(holding.begin(), holding.end(), p) == holding.end()) a.mask(p);
  for (const auto& p : c.unmasked) a.bind_if_exists("--ro-bind", p);
  for (const auto& p : c.unmasked_writable) a.bind_if_exists("--bind", p);
  for (const auto& [source, target] : c.own_copies)
    if (files::exists(source) && files::exists(target))
      a.add({"--bind", source.native(), target.native()});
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

// What the CLI keeps in its profile for every project: a session sees its project's own
// copy, kept in the state folder across its sessions; a check sees none of it. Both are made
// first where missing, so that nothing is written beside them into the shared ones.
void add_shared_data(SandboxConfig& c, const fs::path& profile, const std::optional<fs::path>& own) {
  for (const auto& entry : guard::profile_shared(profile)) {
    bool folder = entry.missing == ProtectedPath::Missing::Folder;
    if (!make_empty(entry.path, folder, entry)) continue;
    if (!own) {
      c.masked.push_back(entry.path);
    } else if (fs::path copy = *own / entry.path.filename(); make_empty(copy, folder, entry)) {
      c.own_copies.emplace_back(std::move(copy), entry.path);
    }
  }
}

// The session's own copies, in a private folder of the state folder.
std::optional<fs::path> own_data_folder(const PelkoPlaces& places, const Workspace& w,
                                        const Session& s) {
  if (!s.agent_id || places.state_dir.empty()) return std::nullopt;
  fs::path folder = own_profile_data(places.state_dir, w.path);
  try {
    fs::path profiles = folder.parent_path();
    files::create_dirs(folder);
    fs::permissions(profiles, fs::perms::owner_all, fs::perm_options::replace);
  } catch (const std::exception& e) {
    log::warn("pelko_core::sandbox", "cannot make {}: {}", utf8_lossy(folder.native()), display(e));
    return std::nullopt;
  }
  return folder;
}

// The profile's private folders, and its conversations: every project's are hidden, and
// only the member's own folder is shown again.
void add_profile_paths(SandboxConfig& c, const Session& s, const std::optional<fs::path>& own) {
  fs::path profile = guard::profile_folder(c.claude_config_dir, home_or_root());
  if (!files::is_dir(profile)) return;
  add_shared_data(c, profile, own);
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
void add_session_paths(SandboxConfig& c, const Workspace& w, const Session& s,
                       const PelkoPlaces& places) {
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
  add_profile_paths(c, s, own_data_folder(places, w, s));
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

fs::path own_profile_data(const fs::path& state_dir, const fs::path& project) {
  return state_dir / "profiles" / conversation_folder_name(project);
}

namespace {

// Pushes the components of `p` so that the first one is on top.
void push_parts(const fs::path& p, std::vector<fs::path>& todo) {
  std::vector<fs::path> parts(p.begin(), p.end());
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (*it != "/") todo.push_back(*it);
}

// Follows `p` component by component as the kernel does, noting the links met inside `run`
// and the regular file it ends on there.
void follow(const fs::path& p, const fs::path& run, LinksInto& out) {
  std::vector<fs::path> todo;
  push_parts(p, todo);
  fs::path at = "/";
  for (int links = 0; !todo.empty();) {
    fs::path part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / part;
    std::error_code ec;
    if (links < files::kMaxLinks && fs::is_symlink(fs::symlink_status(next, ec))) {
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return;
      ++links;
      if (guard::is_under(next, run)) add_once(out.links, std::pair{next, target});
      if (target.is_absolute()) at = "/";
      push_parts(target, todo);
      continue;
    }
    at = std::move(next);
  }
  std::error_code ec;
  if (guard::is_under(at, run) && fs::is_regular_file(fs::symlink_status(at, ec)))
    add_once(out.files, at);
}

}  // namespace

LinksInto links_into(const fs::path& etc, const fs::path& run) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(etc, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_symlink(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  LinksInto out;
  for (const auto& entry : entries) follow(entry, run, out);
  return out;
}

std::vector<std::string> bwrap_args(const SandboxConfig& c) {
  ArgList a;
  // Other programs' System V shared memory, semaphores and queues stay theirs.
  a.add({"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--ro-bind", "/",
         "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  for (const char* p : kHiddenMounts)
    if (files::exists(p)) a.add("--tmpfs", p);
  add_run(a);
  std::vector<Bind> backs = put_backs(c);
  for (const auto& b : backs) a.bind_if_exists(b.flag, b.path);
  for (const auto& p : c.extra_read) a.bind_if_exists("--ro-bind", p);
  for (const auto& p : c.extra_write) a.bind_if_exists("--bind", p);
  if (c.gpu) {
    for (const auto& p : gpu_devices()) a.bind_if_exists("--dev-bind", p);
    a.bind_if_exists("--dev-bind", "/dev/dri");
  }
  std::vector<fs::path> held = holding(c, backs);
  add_holding(a, held, backs);
  add_project(a, c, held);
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
                                             const Session& session, const PelkoPlaces& places,
                                             Probe& probe) {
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
  c.hidden = guard::hidden_paths(places);
  add_session_paths(c, workspace, session, places);
  return bwrap_args(c);
}

}  // namespace sandbox
}  // namespace pelko
