// Workspaces: the records of an open project (its settings, team and rules for agents)
// and the files of its ".pelko" folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/claude_records.hpp"
#include "core/memory.hpp"
#include "core/protocol.hpp"

namespace pelko {

// The commands a new policy asks approval for: ["git push"].
std::vector<std::string> default_ask_before();

// The text as a path, a leading "~" (and the slashes right after it) replaced by the
// user's home folder; unchanged when there is no home folder.
std::filesystem::path expand_home(std::string_view text);

// The folders outside the project that agents may read, and may also write.
struct OutsidePaths {
  std::vector<std::filesystem::path> read;
  std::vector<std::filesystem::path> write;
  bool operator==(const OutsidePaths&) const = default;
};

// A workspace's rules for its agents.
struct Policy {
  bool allow_sudo = false;
  std::optional<std::string> sudo;  // "allow", "ask" or "deny"; other texts count as absent
  std::vector<std::string> ask_before = default_ask_before();
  std::vector<std::string> forbidden;
  bool sandbox = true;
  std::vector<std::string> extra_read;
  std::vector<std::string> extra_write;
  bool gpu = false;
  std::vector<std::string> checks;
  std::uint32_t parallel = 2;

  bool operator==(const Policy&) const = default;

  static Policy defaults() { return Policy{}; }
  // The effective sudo mode: `sudo` when it is one of the three modes, else "allow" or
  // "deny" from `allow_sudo`.
  std::string_view sudo_mode() const;
  // extraRead and extraWrite trimmed, blank entries dropped, "~" expanded.
  OutsidePaths outside_paths() const;

  // allowSudo, sudo, askBefore, forbidden, sandbox, extraRead, extraWrite, gpu, checks,
  // parallel; sudo omitted when absent, gpu when false, the three lists when empty.
  OrderedJson to_json() const;
  // Strict: missing keys take their defaults, unknown keys are ignored, a repeated known
  // key or a wrong type fails. `v` must come from json::parse_strict (or be a value built
  // in memory) for repeated keys to be seen.
  static Policy from_json(const Json& v);
  static Policy parse(std::string_view text);
};

// One team member; "chef" is the project manager.
struct Agent {
  std::string id;
  std::string name;
  std::string role;
  std::string avatar;
  std::string model;
  std::optional<std::string> reports_to;
  std::vector<std::string> skills;

  bool operator==(const Agent&) const = default;

  // id, name, role, avatar, model, reportsTo (when present), skills (when not empty).
  OrderedJson to_json() const;
  static Agent from_json(const Json& v);
  static Agent parse(std::string_view text);
};

// A project's stored settings: the content of ".pelko/workspace.json".
struct WorkspaceConfig {
  std::string id;
  std::string name;
  Policy policy;
  std::optional<std::string> ui_url;

  bool operator==(const WorkspaceConfig&) const = default;

  // id, name, policy, uiUrl (when present).
  OrderedJson to_json() const;
  // A missing id reads as a fresh random UUID; name is required.
  static WorkspaceConfig from_json(const Json& v);
  static WorkspaceConfig parse(std::string_view text);
};

// The settings of a project that can lower its agents' confinement: what this PC must have
// written or accepted itself before a project's own file may set them.
struct ProjectSettings {
  Policy policy;
  std::optional<std::string> ui_url;

  bool operator==(const ProjectSettings&) const = default;
  static ProjectSettings of(const WorkspaceConfig& config) {
    return {config.policy, config.ui_url};
  }
};

// A project file's settings held against what this PC accepted for it (the defaults for a
// project it never held).
struct Settled {
  ProjectSettings in_force;
  // The file's fields that were not applied, as `"key": value` texts, in policy order.
  std::vector<std::string> refused;
};

// Each field of `file` that would lower protection below `reference` (sandbox off, an "ask
// before" rule or a forbidden folder fewer, a freer sudo mode, an extra readable or writable
// folder, more colleagues at once, another uiUrl) gives way to the reference's; every other
// field is the file's.
Settled settle(const ProjectSettings& file, const ProjectSettings& reference);

using UiUrlChange = std::optional<std::optional<std::string>>;  // absent: keep the one in force

using UsageMap = std::map<std::string, Usage>;          // agent id → cumulated usage
using SessionMap = std::map<std::string, std::string>;  // agent id → CLI session id

// The team of a project that has none: the project manager and the designer, for the
// preferences' two-letter language code.
std::vector<Agent> default_team(const std::string& language);

// "team.json" as read: the members, and those held back (an id that cannot name their files),
// as the file has them, to be written back after the members.
struct TeamFile {
  std::vector<Agent> members;
  std::vector<OrderedJson> held;
};

// The parsed file, or nullopt when it is missing, unreadable, invalid or a link. T is
// UsageMap or SessionMap.
template <class T>
std::optional<T> read_json(const std::filesystem::path& path);

// What an opening holds a project folder's own files against; the core fills it from the
// registry and from the settings this PC accepted. Left empty: no id is taken, and the file's
// settings are held against the defaults.
struct Admission {
  // Whether the id is registered for another folder; the folder then takes a new id.
  std::function<bool(const std::string& id, const std::filesystem::path& folder)> id_taken;
  // The id registered for the folder: a project whose settings file cannot be read (a link
  // that leads out of it) keeps it from one opening to the next.
  std::function<std::optional<std::string>(const std::filesystem::path& folder)> registered_id;
  // What the file's settings are held against for this id in this (canonical) folder (the
  // file's own settings given).
  std::function<ProjectSettings(const std::string& id, const std::filesystem::path& folder,
                                const ProjectSettings& file)>
      reference;
};

// An open project, or the placeholder of one that could not be opened.
struct Workspace {
  std::string id;
  std::string account_id;
  std::string name;
  std::filesystem::path path;  // canonical once opened; a placeholder keeps the given path
  bool available = false;
  std::vector<Agent> team;
  std::map<std::string, AgentStatus> agent_states;
  UsageMap usage;
  std::vector<Task> tasks;
  std::vector<std::string> stack;
  Policy policy;
  std::optional<std::uint32_t> ui_version;
  std::optional<std::string> ui_url;

  // Never written to JSON. `config` is the project's settings in force; id, name, policy and
  // ui_url above are copies of its values, and whoever changes one changes both.
  WorkspaceConfig config;
  // The policy and uiUrl that "workspace.json" holds: those of `config`, except for the fields
  // an opening held back, which the file keeps as the project has them (it is the repository's;
  // what is in force here is remembered in the configuration folder).
  ProjectSettings file_settings;
  // This opening created "team.json": the project is queued for its onboarding.
  bool new_team = false;
  // What this opening did not take from the folder's files, as chat lines for the user.
  std::vector<std::string> notes;
  // The members of "team.json" left out of `team`, as the file has them; save_team writes
  // them back after the team.
  std::vector<OrderedJson> held_members;

  bool operator==(const Workspace&) const = default;

  // Opens or initialises the project folder (see the source for the steps). Fails with
  // "dossier introuvable : {}", "{} n'est pas un dossier", "renommage de {} en {}",
  // "{} invalide", "{} est un lien symbolique" (".pelko" or a folder Pelko writes in it),
  // or the system's error. The settings file is written only when the id the opening keeps
  // is not the file's (or the file is new); the fields held back keep the file's values there.
  // "workspace.json" and "team.json" may be links to files of the project; one that leads out
  // of it (or to nothing) is neither read nor written, and a note says so.
  static Workspace open(const std::filesystem::path& path, const std::string& account_id,
                        const std::string& language, const Admission& admission = {});
  // The placeholder of a registered project that cannot be opened; touches no file.
  static Workspace unavailable(const std::string& id, const std::string& account_id,
                               const std::filesystem::path& path);

  // All thirteen keys in order; uiVersion and uiUrl null when absent. Fails when the path
  // is not valid UTF-8.
  OrderedJson to_json() const;

  // The project's ".pelko" folder.
  std::filesystem::path dot_dir() const;
  // ".pelko", or its folder `sub` (made with any missing parents), for writing: fails with
  // "{} est un lien symbolique" when either is a link, so nothing is written through one.
  std::filesystem::path own_dir(const std::filesystem::path& sub = {}) const;

  // The user's own policy (and uiUrl, when one is given): in force, and what the file holds.
  void set_settings(Policy policy, const UiUrlChange& ui_url);

  // Each rewrites its file whole and atomically; "workspace.json" from `config` with
  // `file_settings`. The settings and the team are written where their links lead inside the
  // project, and kept in memory alone when a link leads out of it.
  void save_config() const;
  void save_team() const;
  void save_usage() const;

  // "sessions.json"; empty when missing or invalid. Only ids of the CLI's session-id form (a
  // UUID) are kept: the value goes onto the CLI's command line.
  SessionMap sessions() const;
  // Records (or, with nullopt, forgets) one agent's CLI session id. Callers on different
  // copies of the same workspace are serialised, so no one's entry is lost.
  void save_session(const std::string& agent_id,
                    const std::optional<std::string>& session_id) const;

  // The last `limit` valid events of "history.jsonl", oldest first. Reads the file from
  // its end, so the cost follows `limit`, not the file's length.
  std::vector<Event> load_history(std::size_t limit) const;
  // Appends one compact line; a symbolic link planted as the file is not followed.
  void append_history(const Event& event) const;

  // Stores an upload in ".pelko/inbox" as "{ms}-{name}" (the name's last component, with
  // every character other than letters, digits, ".", "-" and "_" made "_", shortened to fit
  // 255 bytes with its extension kept); when that file exists, "{ms}-{n}-{name}" with
  // n = 1, 2, ... Returns the project-relative path.
  std::string save_upload(std::string_view name, std::string_view bytes) const;

  // The first member with exactly this id.
  std::optional<Agent> agent(std::string_view id) const;
  // The project memory under ".pelko/memory".
  Memory memory() const;
};

}  // namespace pelko
