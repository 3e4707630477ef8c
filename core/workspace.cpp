#include "core/workspace.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/ids.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/git_watch.hpp"
#include "core/names.hpp"
#include "core/project_files.hpp"
#include "core/skills.hpp"
#include "core/stack.hpp"
#include "core/ui.hpp"

namespace pelko {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDotDir = ".pelko";
constexpr const char* kOldDotDir = ".brenhold";
// The records a project may keep as links to files of its own (shared settings, a team kept
// elsewhere in the repository): read and written where such a link leads.
constexpr const char* kConfigFile = ".pelko/workspace.json";
constexpr const char* kTeamFile = ".pelko/team.json";
constexpr std::string_view kLog = "pelko_core::workspace";
// The folders Pelko itself writes in: a link among them (or as ".pelko") would carry its
// writes out of the project.
constexpr const char* kWrittenDirs[] = {".pelko/guard", ".pelko/inbox", ".pelko/memory/cr",
                                        ".pelko/ui", ".pelko/ui-versions"};

std::string invalid(const fs::path& path) { return fmt::format("{} invalide", path.string()); }

// An error with the system's message as its cause.
Error system_error(std::string context, const std::error_code& ec) {
  return Error(std::move(context), Error(ec.message()));
}

// The last normal component of a path given as text, as a path library sees it: empty
// and "." parts are skipped, and a path ending in ".." (or holding nothing) has none.
std::optional<std::string> last_component(std::string_view text) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return utf8_lossy(last);
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

template <class T>
OrderedJson array_of(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, std::string>)
      a.push_back(item);
    else
      a.push_back(item.to_json());
  }
  return a;
}

const Json& expect_object(const Json& v) {
  if (!v.is_object()) fail("invalid type: expected an object");
  return v;
}

const Json& map_entry(const std::string& key, const Json& v) {
  if (json::is_duplicate_marker(v)) fail("duplicate field `{}`", key);
  return v;
}

// The stored forms of the files this module reads and writes.
OrderedJson encode(const TeamFile& team) {
  OrderedJson a = array_of(team.members);
  for (const OrderedJson& held : team.held) a.push_back(held);
  return a;
}
OrderedJson encode(const WorkspaceConfig& c) { return c.to_json(); }

OrderedJson encode(const UsageMap& usage) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [agent, u] : usage) o[agent] = u.to_json();
  return o;
}

OrderedJson encode(const SessionMap& sessions) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [agent, session] : sessions) o[agent] = session;
  return o;
}

template <class T>
T decode(const Json& v);

template <>
std::vector<Agent> decode(const Json& v) {
  if (!v.is_array()) fail("invalid type: expected an array");
  std::vector<Agent> team;
  for (const auto& item : v) team.push_back(Agent::from_json(item));
  return team;
}

template <>
UsageMap decode(const Json& v) {
  UsageMap out;
  for (const auto& [agent, u] : expect_object(v).items())
    out[agent] = Usage::from_json(map_entry(agent, u));
  return out;
}

template <>
SessionMap decode(const Json& v) {
  SessionMap out;
  for (const auto& [agent, s] : expect_object(v).items())
    out[agent] = json::Fields::convert<std::string>(agent, map_entry(agent, s));
  return out;
}

template <class T>
T parse_text(std::string_view text) {
  return decode<T>(json::parse_strict(text));
}

// A member id names the member's guard policy and instructions files: the rule of the ids of
// agent files keeps it a plain file name. A member with another id is held back as the file
// has it (its own key order too), so that saving the team loses nothing of what was written.
template <>
TeamFile parse_text(std::string_view text) {
  std::vector<Agent> all = decode<std::vector<Agent>>(json::parse_strict(text));
  TeamFile team;
  std::optional<OrderedJson> as_written;  // parsed again only when a member is held
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (skills::valid_id(all[i].id)) {
      team.members.push_back(std::move(all[i]));
      continue;
    }
    if (!as_written) as_written = OrderedJson::parse(text);
    team.held.push_back((*as_written)[i]);
  }
  return team;
}

// A file of ".pelko" (whose own folder the opening makes sure is a real one), read only as a
// regular file: a link there counts as missing.
std::optional<std::string> read_own_file(const fs::path& path) {
  return project_files::read(path.parent_path(), path.filename());
}

template <class T>
void write_file(const fs::path& path, const T& value) {
  files::write_atomic(path, json::pretty(encode(value)));
}

// A record of the project (kConfigFile, kTeamFile) as text, through links that stay in it;
// nullopt when missing. `unfollowed` is set when a link leads out of the project.
std::optional<std::string> read_record(const fs::path& project, const fs::path& relative,
                                       bool& unfollowed) {
  try {
    std::optional<files::FileRead> read = files::read_beneath(project, relative);
    if (read) return std::move(read->bytes);
  } catch (const files::NotBeneath&) {
    unfollowed = true;
  }
  return std::nullopt;
}

// Writes a record of the project where its links lead; false, and nothing written, when a link
// leads out of the project or to nothing: the record then lives in memory alone.
template <class T>
bool write_record(const fs::path& project, const fs::path& relative, const T& value) {
  try {
    files::write_beneath(project, relative, json::pretty(encode(value)));
    return true;
  } catch (const files::NotBeneath& e) {
    log::info(kLog, "{} kept in memory: {}", (project / relative).string(), e.message());
    return false;
  }
}

std::string unfollowed_line(std::string_view relative) {
  return fmt::format("Lien symbolique non suivi : {} mène hors du projet ou vers un fichier "
                     "absent. Pelko ne le remplace pas ; ce qu'il y enregistrerait reste en "
                     "mémoire jusqu'à sa fermeture.",
                     relative);
}

std::string filter_upload_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = next_char(name, pos);
    auto type = u_charType(static_cast<UChar32>(c));
    bool keep = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
                type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                type == U_OTHER_NUMBER || c == U'.' || c == U'-' || c == U'_';
    if (keep)
      append_utf8(out, c);
    else
      out += '_';
  }
  return out;
}

// Agent-session tasks save session ids on their own copies of a workspace, without the
// state lock: one mutex per ".pelko" folder keeps their read-modify-write cycles apart.
std::mutex& sessions_mutex(const fs::path& dot_dir) {
  static std::mutex guard;
  static std::map<fs::path, std::mutex> by_dir;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(dot_dir, ec);
  if (ec) key = dot_dir.lexically_normal();
  std::lock_guard lock(guard);
  return by_dir[key];
}

// A read-only descriptor that never follows a link at the final component and never
// blocks on something other than a file planted there.
class ReadFd {
 public:
  explicit ReadFd(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }
  // The size of a regular file; nullopt for anything else or when it cannot be opened.
  std::optional<off_t> file_size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_size;
  }

 private:
  int fd_;
};

// Reads a history file backwards, block by block, handing each line (newest first) to
// `take` until it returns false or the file's start is reached.
class ReverseLines {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;

  template <class Take>
  static void read(int fd, off_t size, Take take) {
    std::vector<std::string> pieces;  // parts of the line being gathered, newest first
    std::string block;
    off_t pos = size;
    while (pos > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<off_t>(pos, kBlock));
      pos -= static_cast<off_t>(n);
      block.resize(n);
      if (!read_at(fd, block.data(), n, pos)) return;
      std::size_t end = n;
      for (std::size_t nl; (nl = last_newline(block, end)) != std::string::npos; end = nl) {
        pieces.push_back(block.substr(nl + 1, end - nl - 1));
        if (!take(join(pieces))) return;
        pieces.clear();
      }
      pieces.push_back(block.substr(0, end));
    }
    take(join(pieces));
  }

 private:
  static std::size_t last_newline(const std::string& block, std::size_t end) {
    if (end == 0) return std::string::npos;
    return block.rfind('\n', end - 1);
  }

  static std::string join(const std::vector<std::string>& newest_first) {
    if (newest_first.size() == 1) return newest_first.front();
    std::string line;
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) line += *it;
    return line;
  }

  static bool read_at(int fd, char* out, std::size_t n, off_t at) {
    while (n > 0) {
      ssize_t got = ::pread(fd, out, n, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
      at += got;
    }
    return true;
  }
};

bool lacks_final_newline(const fs::path& file) {
  ReadFd fd(file);
  auto size = fd.file_size();
  char last = '\n';
  return size && *size > 0 && ::pread(fd.get(), &last, 1, *size - 1) == 1 && last != '\n';
}

std::optional<Event> history_event(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  try {
    return Event::from_line(line);
  } catch (const std::exception&) {
    return std::nullopt;  // a rejected line is skipped without a message
  }
}

bool holds_all(const std::vector<std::string>& list, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  });
}

// deny < ask < allow.
int sudo_freedom(const Policy& p) {
  std::string_view mode = p.sudo_mode();
  return mode == "allow" ? 2 : mode == "ask" ? 1 : 0;
}

void note_held_members(const std::vector<OrderedJson>& held, std::vector<std::string>& notes) {
  for (const OrderedJson& member : held)
    notes.push_back(fmt::format("Membre ignoré dans .pelko/team.json : l'identifiant {} n'est pas "
                                "fait de lettres minuscules, de chiffres et de tirets.",
                                debug_quoted(member.at("id").get<std::string>())));
}

// "workspace.json" as written: the id and name of `config`, the settings the file holds.
WorkspaceConfig stored(const WorkspaceConfig& config, const ProjectSettings& file) {
  return {config.id, config.name, file.policy, file.ui_url};
}

// The chat line that tells the user which fields of the project's file were not applied.
std::string refused_line(const std::vector<std::string>& refused) {
  return fmt::format("Réglages de .pelko/workspace.json non appliqués, car ils baisseraient la "
                     "protection : {}. Ceux de ce PC restent en vigueur ; pour les appliquer, "
                     "réglez-les dans Sécurité.",
                     join(refused, ", "));
}

// The id the opening keeps, the settings in force and the line that tells what of the file
// was not applied.
void admit(WorkspaceConfig& config, const fs::path& folder, const Admission& admission,
           std::vector<std::string>& notes) {
  if (admission.id_taken && admission.id_taken(config.id, folder)) config.id = uuid_v4();
  ProjectSettings file = ProjectSettings::of(config);
  ProjectSettings reference =
      admission.reference ? admission.reference(config.id, folder, file) : ProjectSettings{};
  Settled settled = settle(file, reference);
  config.policy = std::move(settled.in_force.policy);
  config.ui_url = std::move(settled.in_force.ui_url);
  if (!settled.refused.empty()) notes.push_back(refused_line(settled.refused));
}

// The settings an opening keeps, and those "workspace.json" holds. The file is written only
// when an id must be kept (a new file, a file without one, an id taken here): a tracked file
// that a clone or a pull brought is otherwise left byte for byte as it came.
std::pair<WorkspaceConfig, ProjectSettings> open_config(const fs::path& project,
                                                        const std::string& default_name,
                                                        const Admission& admission,
                                                        std::vector<std::string>& notes) {
  bool unfollowed = false;
  WorkspaceConfig config{uuid_v4(), default_name, Policy::defaults(), std::nullopt};
  bool store = true;
  if (std::optional<std::string> text = read_record(project, kConfigFile, unfollowed)) {
    store = with_context(invalid(project / kConfigFile), [&] {
      Json v = json::parse_strict(*text);
      config = WorkspaceConfig::from_json(v);
      return !v.contains("id");
    });
  }
  // Kept in memory alone: the registry holds its id from one opening to the next.
  if (unfollowed && admission.registered_id)
    config.id = admission.registered_id(project).value_or(config.id);
  const std::string read_id = config.id;
  ProjectSettings file_settings = ProjectSettings::of(config);
  admit(config, project, admission, notes);
  if (!unfollowed && (store || config.id != read_id))
    unfollowed = !write_record(project, kConfigFile, stored(config, file_settings));
  if (unfollowed) notes.push_back(unfollowed_line(kConfigFile));
  return {std::move(config), std::move(file_settings)};
}

// "team.json", or the initial team when there is none; `made` when this opening stored it
// (the project is then onboarded).
TeamFile open_team(const fs::path& project, const std::string& language, bool& made,
                   std::vector<std::string>& notes) {
  bool unfollowed = false;
  TeamFile team;
  if (std::optional<std::string> text = read_record(project, kTeamFile, unfollowed)) {
    team = with_context(invalid(project / kTeamFile), [&] { return parse_text<TeamFile>(*text); });
  } else {
    team.members = default_team(language);
    if (!unfollowed) made = write_record(project, kTeamFile, team);
    unfollowed = !made;
  }
  if (unfollowed) notes.push_back(unfollowed_line(kTeamFile));
  return team;
}

}  // namespace

// ---- Policy, Agent, WorkspaceConfig ----

std::vector<std::string> default_ask_before() { return {"git push"}; }

fs::path expand_home(std::string_view text) {
  if (text.empty() || text.front() != '~') return fs::path(text);
  auto home = home_dir();
  if (!home) return fs::path(text);
  std::string_view rest = text.substr(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest.empty() ? *home : *home / rest;
}

std::string_view Policy::sudo_mode() const {
  if (sudo && (*sudo == "allow" || *sudo == "ask" || *sudo == "deny")) return *sudo;
  return allow_sudo ? "allow" : "deny";
}

OutsidePaths Policy::outside_paths() const {
  auto expand = [](const std::vector<std::string>& entries) {
    std::vector<fs::path> out;
    for (const auto& e : entries) {
      std::string t = trim(e);
      if (!t.empty()) out.push_back(expand_home(t));
    }
    return out;
  };
  return {expand(extra_read), expand(extra_write)};
}

OrderedJson Policy::to_json() const {
  OrderedJson j;
  j["allowSudo"] = allow_sudo;
  if (sudo) j["sudo"] = *sudo;
  j["askBefore"] = ask_before;
  j["forbidden"] = forbidden;
  j["sandbox"] = sandbox;
  if (!extra_read.empty()) j["extraRead"] = extra_read;
  if (!extra_write.empty()) j["extraWrite"] = extra_write;
  if (gpu) j["gpu"] = true;
  if (!checks.empty()) j["checks"] = checks;
  j["parallel"] = parallel;
  return j;
}

Policy Policy::from_json(const Json& v) {
  using List = std::vector<std::string>;
  json::Fields f(v);
  Policy p;
  p.allow_sudo = f.get_or<bool>("allowSudo", false);
  p.sudo = f.opt<std::string>("sudo");
  p.ask_before = f.get_or<List>("askBefore", default_ask_before());
  p.forbidden = f.get_or<List>("forbidden", {});
  p.sandbox = f.get_or<bool>("sandbox", true);
  p.extra_read = f.get_or<List>("extraRead", {});
  p.extra_write = f.get_or<List>("extraWrite", {});
  p.gpu = f.get_or<bool>("gpu", false);
  p.checks = f.get_or<List>("checks", {});
  p.parallel = f.get_or<std::uint32_t>("parallel", 2);
  return p;
}

Policy Policy::parse(std::string_view text) { return from_json(json::parse_strict(text)); }

Settled settle(const ProjectSettings& file, const ProjectSettings& reference) {
  Settled out{file, {}};
  Policy& p = out.in_force.policy;
  const Policy& f = file.policy;
  const Policy& r = reference.policy;
  auto refuse = [&](std::string_view key, const Json& value) {
    out.refused.push_back(fmt::format("\"{}\": {}", key, json::compact(value)));
  };
  if (sudo_freedom(f) > sudo_freedom(r)) {
    p.allow_sudo = r.allow_sudo;
    p.sudo = r.sudo;
    if (f.sudo && f.sudo_mode() == *f.sudo)
      refuse("sudo", *f.sudo);
    else
      refuse("allowSudo", f.allow_sudo);
  }
  // A list of rules or forbidden folders lowers protection by losing an entry; a list of extra
  // folders by gaining one.
  auto hold_list = [&](std::vector<std::string> Policy::*list, std::string_view key, bool guards) {
    const auto& mine = f.*list;
    const auto& held = r.*list;
    if (guards ? holds_all(mine, held) : holds_all(held, mine)) return;
    p.*list = held;
    refuse(key, mine);
  };
  hold_list(&Policy::ask_before, "askBefore", true);
  hold_list(&Policy::forbidden, "forbidden", true);
  if (!f.sandbox && r.sandbox) {
    p.sandbox = true;
    refuse("sandbox", false);
  }
  hold_list(&Policy::extra_read, "extraRead", false);
  hold_list(&Policy::extra_write, "extraWrite", false);
  if (f.parallel > r.parallel) {
    p.parallel = r.parallel;
    refuse("parallel", f.parallel);
  }
  if (file.ui_url && file.ui_url != reference.ui_url) {
    out.in_force.ui_url = reference.ui_url;
    refuse("uiUrl", *file.ui_url);
  }
  return out;
}

OrderedJson Agent::to_json() const {
  OrderedJson j;
  j["id"] = id;
  j["name"] = name;
  j["role"] = role;
  j["avatar"] = avatar;
  j["model"] = model;
  if (reports_to) j["reportsTo"] = *reports_to;
  if (!skills.empty()) j["skills"] = skills;
  return j;
}

Agent Agent::from_json(const Json& v) {
  json::Fields f(v);
  Agent a;
  a.id = f.req<std::string>("id");
  a.name = f.req<std::string>("name");
  a.role = f.req<std::string>("role");
  a.avatar = f.req<std::string>("avatar");
  a.model = f.req<std::string>("model");
  a.reports_to = f.opt<std::string>("reportsTo");
  a.skills = f.get_or<std::vector<std::string>>("skills", {});
  return a;
}

Agent Agent::parse(std::string_view text) { return from_json(json::parse_strict(text)); }

OrderedJson WorkspaceConfig::to_json() const {
  OrderedJson j;
  j["id"] = id;
  j["name"] = name;
  j["policy"] = policy.to_json();
  if (ui_url) j["uiUrl"] = *ui_url;
  return j;
}

WorkspaceConfig WorkspaceConfig::from_json(const Json& v) {
  json::Fields f(v);
  WorkspaceConfig c;
  const Json* id = f.find("id");
  c.id = id ? json::Fields::convert<std::string>("id", *id) : uuid_v4();
  c.name = f.req<std::string>("name");
  if (const Json* p = f.find("policy")) c.policy = Policy::from_json(*p);
  c.ui_url = f.opt<std::string>("uiUrl");
  return c;
}

WorkspaceConfig WorkspaceConfig::parse(std::string_view text) {
  return from_json(json::parse_strict(text));
}

std::vector<Agent> default_team(const std::string& language) {
  bool french = language == "fr";
  Agent chef;
  chef.id = "chef";
  chef.name = names::draw(language, names::Sex::Woman, names::fixed_names(language));
  chef.role = french ? "Cheffe de projet" : "Project manager";
  chef.avatar = "\U0001F9ED";
  chef.model = "sonnet";

  const BuiltinSkill& designer = skills::builtin("designer");
  Agent ui;
  ui.id = "ui";
  ui.name = names::fixed("designer", language);
  ui.role = french ? designer.name : designer.role;
  ui.avatar = designer.avatar;
  ui.model = designer.model;
  ui.reports_to = "chef";
  ui.skills = {"designer"};
  return {chef, ui};
}

// ---- Stored files ----

template <class T>
std::optional<T> read_json(const fs::path& path) {
  try {
    std::optional<std::string> text = read_own_file(path);
    if (!text) return std::nullopt;
    return parse_text<T>(*text);
  } catch (const std::exception&) {
    return std::nullopt;  // missing, unreadable and invalid files all read as nothing
  }
}

template std::optional<UsageMap> read_json(const fs::path&);
template std::optional<SessionMap> read_json(const fs::path&);

// ---- Workspace ----

Workspace Workspace::open(const fs::path& given, const std::string& account_id,
                          const std::string& language, const Admission& admission) {
  std::error_code ec;
  fs::path path = fs::canonical(given, ec);
  if (ec) throw system_error(fmt::format("dossier introuvable : {}", given.string()), ec);
  if (!files::is_dir(path)) fail("{} n'est pas un dossier", path.string());

  fs::path dot = path / kDotDir;
  fs::path old = path / kOldDotDir;
  // A link planted as ".pelko" counts as there, even when it leads nowhere.
  if (!fs::exists(fs::symlink_status(dot, ec)) && files::is_dir(old)) {
    fs::rename(old, dot, ec);
    if (ec)
      throw system_error(fmt::format("renommage de {} en {}", old.string(), dot.string()), ec);
  }
  // Before anything is created or written in the folder.
  for (const char* written : kWrittenDirs) files::check_real_dirs(path, written);
  files::make_real_dirs(path, kDotDir);
  // Files earlier versions left in the git folders, which libgit2 and cargo misread.
  git_watch::remove_placeholders(path);

  std::string default_name = last_component(path.string()).value_or("workspace");
  std::vector<std::string> notes;
  auto [config, file_settings] = open_config(path, default_name, admission, notes);
  Workspace w;
  bool new_team = false;
  TeamFile team = open_team(path, language, new_team, notes);
  note_held_members(team.held, notes);
  w.team = std::move(team.members);
  w.held_members = std::move(team.held);
  w.usage = read_json<UsageMap>(dot / "usage.json").value_or(UsageMap{});
  w.id = config.id;
  w.account_id = account_id;
  w.name = config.name;
  w.path = path;
  w.available = true;
  w.tasks = Memory(path).tasks();
  w.stack = pelko::memory::detect_stack(path);
  w.policy = config.policy;
  if (auto page = UiStore(path).latest()) w.ui_version = page->version;
  w.ui_url = config.ui_url;
  w.config = std::move(config);
  w.file_settings = std::move(file_settings);
  w.new_team = new_team;
  w.notes = std::move(notes);
  return w;
}

Workspace Workspace::unavailable(const std::string& id, const std::string& account_id,
                                 const fs::path& path) {
  Workspace w;
  w.id = id;
  w.account_id = account_id;
  w.name = last_component(path.string()).value_or("");
  w.path = path;
  w.available = false;
  w.config = {id, w.name, Policy::defaults(), std::nullopt};
  return w;
}

OrderedJson Workspace::to_json() const {
  if (!is_utf8(path.string())) fail("path contains invalid UTF-8 characters");
  OrderedJson j;
  j["id"] = id;
  j["accountId"] = account_id;
  j["name"] = name;
  j["path"] = path.string();
  j["available"] = available;
  j["team"] = array_of(team);
  OrderedJson states = OrderedJson::object();
  for (const auto& [agent, status] : agent_states) states[agent] = status.to_json();
  j["agentStates"] = std::move(states);
  j["usage"] = encode(usage);
  j["tasks"] = array_of(tasks);
  j["stack"] = stack;
  j["policy"] = policy.to_json();
  j["uiVersion"] = ui_version ? OrderedJson(*ui_version) : OrderedJson(nullptr);
  j["uiUrl"] = ui_url ? OrderedJson(*ui_url) : OrderedJson(nullptr);
  return j;
}

fs::path Workspace::dot_dir() const { return path / kDotDir; }

fs::path Workspace::own_dir(const fs::path& sub) const {
  if (sub.empty()) return files::check_real_dirs(path, kDotDir);
  return files::make_real_dirs(path, fs::path(kDotDir) / sub);
}

void Workspace::set_settings(Policy chosen, const UiUrlChange& chosen_url) {
  policy = config.policy = file_settings.policy = std::move(chosen);
  if (chosen_url) ui_url = config.ui_url = file_settings.ui_url = *chosen_url;
}

void Workspace::save_config() const {
  own_dir();
  write_record(path, kConfigFile, stored(config, file_settings));
}
void Workspace::save_team() const {
  own_dir();
  write_record(path, kTeamFile, TeamFile{team, held_members});
}
void Workspace::save_usage() const { write_file(own_dir() / "usage.json", usage); }

SessionMap Workspace::sessions() const {
  SessionMap saved = read_json<SessionMap>(dot_dir() / "sessions.json").value_or(SessionMap{});
  // Anything else would reach the command line as an option of its own.
  std::erase_if(saved, [](const auto& entry) { return !is_uuid(entry.second); });
  return saved;
}

void Workspace::save_session(const std::string& agent_id,
                             const std::optional<std::string>& session_id) const {
  std::lock_guard lock(sessions_mutex(dot_dir()));
  SessionMap map = sessions();
  if (session_id)
    map[agent_id] = *session_id;
  else
    map.erase(agent_id);
  write_file(own_dir() / "sessions.json", map);
}

std::vector<Event> Workspace::load_history(std::size_t limit) const {
  std::vector<Event> newest_first;
  if (limit == 0) return newest_first;
  ReadFd fd(dot_dir() / "history.jsonl");
  auto size = fd.file_size();
  if (!size) return newest_first;
  ReverseLines::read(fd.get(), *size, [&](const std::string& line) {
    if (auto e = history_event(line)) newest_first.push_back(std::move(*e));
    return newest_first.size() < limit;
  });
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

void Workspace::append_history(const Event& event) const {
  fs::path file = own_dir() / "history.jsonl";
  std::string line = event.to_line();
  // A file whose last line lost its end (a crash, an edit) would glue the new event onto
  // it and spoil both.
  if (lacks_final_newline(file)) line.insert(0, "\n");
  files::append_line(file, line);
}

std::string Workspace::save_upload(std::string_view name, std::string_view bytes) const {
  // A link planted as the inbox would carry uploads out of the project.
  fs::path inbox = own_dir("inbox");

  std::string filtered = filter_upload_name(last_component(name).value_or("fichier"));
  std::uint64_t ms = now_ms();
  // A long name is shortened to what the file system takes.
  auto stored = [&](std::string prefix) {
    return prefix + files::fit_name(filtered, files::kMaxNameBytes - prefix.size());
  };
  std::string file = stored(fmt::format("{}-", ms));
  // Exclusive creation: two uploads of one name in the same millisecond both stay.
  for (unsigned n = 1; !files::create_exclusive(inbox / file, bytes); ++n)
    file = stored(fmt::format("{}-{}-", ms, n));
  return fmt::format("{}/inbox/{}", kDotDir, file);
}

std::optional<Agent> Workspace::agent(std::string_view id) const {
  for (const auto& a : team)
    if (a.id == id) return a;
  return std::nullopt;
}

Memory Workspace::memory() const { return Memory(path); }

}  // namespace pelko
