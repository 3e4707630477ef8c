// The project settings this PC wrote or the user accepted ("accepted.json" of the
// configuration folder): a project's own ".pelko/workspace.json" travels with its repository,
// so what it holds may lower protection no further than these without the user's say.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/registry.hpp"
#include "core/workspace.hpp"

namespace pelko {

class AcceptedStore {
 public:
  AcceptedStore() = default;

  // A missing file means this PC kept nothing so far (the first start of this version): the
  // projects of `registered` then keep, at their next opening, what their files hold. An
  // unreadable or invalid file is logged and read as empty; the next save replaces it.
  static AcceptedStore load(const std::filesystem::path& config_dir, const Registry& registered);

  // What a project's file is held against: the settings accepted for it; the file's own for a
  // project registered before this PC kept any; the defaults for any other.
  ProjectSettings reference(const std::string& id, const ProjectSettings& file) const;
  // Records settings this PC wrote or the user accepted; true when that changed the store.
  bool remember(const std::string& id, const ProjectSettings& settings);
  // Rewrites the file (pretty, atomically) when something changed since it was last written.
  void save_changes();

 private:
  std::filesystem::path path_;
  std::map<std::string, ProjectSettings> projects_;
  std::set<std::string> adopt_;  // registered before this PC kept settings, not opened since
  bool dirty_ = false;
};

// save_changes after an opening, a failure only logged: the project files hold the settings in
// force already, and a store left behind only makes the next opening stricter.
void keep_changes(AcceptedStore& accepted);

// Opens a project folder as the core does: an id registered for another folder is not taken,
// the folder's settings are held against what this PC accepted, and the settings the opening
// keeps (and writes back) are remembered. The caller saves the store.
Workspace open_admitted(const std::filesystem::path& path, const std::string& account_id,
                        const std::string& language, const Registry& registry,
                        AcceptedStore& accepted);

}  // namespace pelko
