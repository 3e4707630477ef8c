// The registry: accounts, registered project folders, preferences, the skills server and
// this PC's id, kept in "registry.json" of the configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"

namespace pelko {

struct Account {
  std::string id;
  std::string name;
  std::optional<std::string> claude_config_dir;
  bool operator==(const Account&) const = default;
};

struct WorkspaceEntry {
  std::string id;
  std::string account_id;
  std::string path;  // bytes of the canonical project folder
  bool operator==(const WorkspaceEntry&) const = default;
};

std::string default_local_model();

struct Preferences {
  std::string language = "fr";
  std::string local_model = default_local_model();
  std::optional<std::string> pc_name;
  bool operator==(const Preferences&) const = default;
};

// The relay and skills server the user configured.
struct SkillsServer {
  std::string url;
  std::string token;
  bool operator==(const SkillsServer&) const = default;
};

// Writers in declared order (the registry file, the snapshot, the window's answers).
OrderedJson to_json(const Account& a);
OrderedJson to_json(const Preferences& p);

// How `update_account` treats the profile folder: nullopt leaves it; a present value
// holding nullopt, an empty or a blank text clears it.
using ProfileChange = std::optional<std::optional<std::string>>;

inline constexpr const char* kDefaultAccountId = "personal";

// Whether two paths name the same folder, compared in their canonical form where they can be
// resolved.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

struct Registry {
  std::filesystem::path path;
  std::vector<Account> accounts;
  std::vector<WorkspaceEntry> workspaces;
  Preferences preferences;
  std::optional<SkillsServer> skills_server;
  std::optional<std::string> pc_id;

  // Creates the default account (and saves) when the file has none.
  static Registry load(const std::filesystem::path& config_dir);
  // Pretty, atomically, mode 0600 from creation.
  void save() const;
  std::string to_text() const;

  Account create_account(const std::string& name);
  void delete_account(const std::string& id);
  void update_account(const std::string& id, const std::optional<std::string>& name,
                      const ProfileChange& profile);
  void upsert_workspace(const std::string& id, const std::string& account_id,
                        const std::string& path);
  void remove_workspace(const std::string& id);
  // Whether an entry other than `folder`'s holds this id (paths compared in their canonical
  // form where they can be resolved): a folder that arrives with it must take a new one.
  bool id_taken(const std::string& id, const std::filesystem::path& folder) const;
  // The id of the first entry of `folder` (compared as id_taken compares them).
  std::optional<std::string> id_of(const std::filesystem::path& folder) const;

  const Account* account(const std::string& id) const;
};

}  // namespace pelko
