// Skills: the built-in skill table, the versioned skill store of the configuration folder,
// a project's own agents and skills, the hiring catalog and the role prompt of a member.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace pelko {

// One row of the built-in skill table.
struct BuiltinSkill {
  std::string_view id;
  std::string_view name;        // the role title of a French interface
  std::string_view role;        // the role title for every other language
  std::string_view department;  // "direction", "tech" or "business"
  std::string_view model;       // "opus", "sonnet"; "local" for "system-one"
  std::string_view avatar;
  // The role prompt, without the energy sentence and without a block.
  std::string_view prompt;
  std::optional<std::string_view> stack;       // makes the skill suggested for that stack
  std::optional<std::string_view> controller;  // the skill that reviews this one's work
  std::optional<std::string_view> reviews;     // set on controller rows only
};

// One stored version of a skill, as clients see it.
struct SkillVersion {
  std::uint32_t version = 0;
  std::uint64_t bytes = 0;
  std::uint64_t published_at = 0;  // the file's modification time, ms
  bool current = false;

  bool operator==(const SkillVersion&) const = default;
  // version, bytes, publishedAt, current.
  OrderedJson to_json() const;
};

// What a skill's "current" file names.
struct CurrentVersion {
  std::uint32_t version = 0;
  std::uint64_t since = 0;  // ms
  bool operator==(const CurrentVersion&) const = default;
};

struct CurrentText {
  std::uint32_t version = 0;
  std::string text;
  bool operator==(const CurrentText&) const = default;
};

// The user's versions of skill texts: "<root>/<id>/v<N>.md" and "<root>/<id>/current"
// ("<version> <ms>"). Nothing is ever deleted; a rollback only moves the pointer. No cache
// and no lock: every call works on the files.
//
// Every operation taking an id refuses one that is not lower-case letters, digits and
// dashes ("skill id must be lowercase letters, digits and dashes: \"..\""), so that an id
// from a client can never name a folder outside the root.
class SkillStore {
 public:
  // A store is only its root folder, hence the implicit conversion from a path.
  SkillStore(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // Makes a new version unless the trimmed text equals the current one; returns the
  // version that is now current. Fails on a bad id, a blank text ("empty skill") or a
  // write failure.
  std::uint32_t publish(std::string_view id, std::string_view text) const;
  // Sorted by version; empty when the skill's folder is missing or cannot be listed.
  std::vector<SkillVersion> versions(std::string_view id) const;
  // The version's text as stored; nullopt when it cannot be read as UTF-8.
  std::optional<std::string> read(std::string_view id, std::uint32_t version) const;
  // Writes that version (trimmed, one line feed), creating the folder; `current` stays.
  void replace(std::string_view id, std::uint32_t version, std::string_view text) const;
  // Stores a version received from elsewhere unless one is already readable under that
  // number; returns whether it wrote it.
  bool import(std::string_view id, std::uint32_t version, std::string_view text) const;
  std::optional<CurrentVersion> current_at(std::string_view id) const;
  // nullopt when there is no current version or its file cannot be read.
  std::optional<CurrentText> current(std::string_view id) const;
  // Fails with "unknown version {} of skill {}" when that version cannot be read.
  void set_current(std::string_view id, std::uint32_t version, std::uint64_t since) const;
  // set_current with the present time.
  void rollback(std::string_view id, std::uint32_t version) const;
  // The versions known to hold the same text on the skills server (received from it, or sent
  // and accepted), ascending: "<root>/<id>/on-server", numbers separated by blanks. A store
  // from before these marks has no such file, and a word that is not a number is skipped.
  std::vector<std::uint32_t> on_server(std::string_view id) const;
  void mark_on_server(std::string_view id, std::uint32_t version) const;
  // The skill folders whose names are valid ids, in byte order; empty without a root.
  std::vector<std::string> ids() const;

 private:
  std::filesystem::path root_;
};

// An agent a project defines in ".claude/agents/<file>.md".
struct ProjectAgent {
  std::string id;
  std::string person;
  std::string role;
  std::string department;
  std::string model;
  std::vector<std::string> skills;  // method names, in ".claude/skills/<name>/SKILL.md"
  std::string body;

  bool operator==(const ProjectAgent&) const = default;
  // The trimmed body, then one "Method (skill `{}`):\n{}" part per readable method, joined
  // with empty lines.
  std::string prompt(const std::filesystem::path& project) const;
};

// A project skill: ".pelko/skills/<name>.md", whose text replaces that skill's role text.
struct ProjectSkill {
  std::string name;
  std::string text;
  bool operator==(const ProjectSkill&) const = default;
};

// One row of the hiring catalog.
struct SkillInfo {
  std::string id;
  std::string role;
  std::string department;
  std::string model;
  std::string avatar;
  bool suggested = false;  // fits a stack detected in the project
  std::string person;      // the first name a hire of it gets
  std::optional<std::string> controller;
  std::optional<std::string> name;

  bool operator==(const SkillInfo&) const = default;
  // id, role, department, model, avatar, suggested, person, controller, name (the last two
  // omitted when absent).
  OrderedJson to_json() const;
};

namespace skills {

// ---- Built-in skills ----

// The 39 rows in catalog order.
std::span<const BuiltinSkill> builtin_table();
const BuiltinSkill* find_builtin(std::string_view id);
// A row that must exist (fixed ids of the program); throws for any other id.
const BuiltinSkill& builtin(std::string_view id);
// The row's prompt, with the energy sentence for the four hardware and radio skills.
std::string builtin_text(const BuiltinSkill& skill);

// The blocks that follow every role prompt but the project manager's and system one's.
extern const std::string_view kCodeWorkBlock;
extern const std::string_view kDocumentWorkBlock;
extern const std::string_view kReviewBlock;
// Appended to the built-in prompts of firmware-dev, radio-dev, rf-dev and hardware-dev;
// begins with a blank.
extern const std::string_view kEnergySentence;

// ---- Ids ----

// Non-empty, and only "a" to "z", "0" to "9" and "-".
bool valid_id(std::string_view id);
// Throws the store's refusal for an invalid id.
void check_id(std::string_view id);
// Maps the ten former skill ids to today's ones; any other id unchanged.
std::string canonical(std::string_view id);
// "fr" French, "en" English, "es" Spanish, "de" German, "it" Italian; else French.
std::string_view language_name(std::string_view code);

// ---- A project's own agents and skills (read on every use, never an error) ----

// Agents of ".claude/agents", sorted by id (equal ids keep file-name order). Files whose
// id is not a valid skill id are skipped: the id ends up in file names.
std::vector<ProjectAgent> project_agents(const std::filesystem::path& project);
// Skills of ".pelko/skills", in file-name order; names that are not valid ids are skipped.
std::vector<ProjectSkill> custom_skills(const std::filesystem::path& project);
// The first character upper-cased with the full Unicode mapping ("ß" gives "SS").
std::string capitalize(std::string_view text);

// ---- Catalog and role prompts ----

// The hireable skills: the project's agents first, then the built-in skills (neither the
// project manager, system one nor the controllers), then the store's and the project's
// own skills.
std::vector<SkillInfo> catalog(const std::filesystem::path& project, const SkillStore& store,
                               const std::vector<std::string>& stack, std::string_view language);
// A built-in skill's catalog row, not suggested (reviewer rows included).
SkillInfo builtin_info(const BuiltinSkill& skill, std::string_view language);
// The role prompt of a member or skill id for this project, with its work or review block;
// nullopt when no source has a text for it.
std::optional<std::string> prompt(const std::filesystem::path& project, const SkillStore& store,
                                  std::string_view id);

}  // namespace skills
}  // namespace pelko
