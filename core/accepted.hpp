// The project settings this PC wrote or the user accepted ("accepted.json" of the
// configuration folder): a project's own ".pelko/workspace.json" travels with its repository,
// so what it holds may lower protection no further than these without the user's say.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/registry.hpp"
#include "core/workspace.hpp"

namespace pelko {

class AcceptedStore {
 public:
  AcceptedStore() = default;

  // A missing file means this PC kept nothing so far (the first start of this version): the
  // projects of `registered` then keep, at their next opening in their registered folder, what
  // their files hold. An entry counts only while `registered` holds its id; one written before
  // entries named their folder is bound to the folder registered with that id. An entry that
  // cannot be read is skipped alone, a file that cannot be read is read as empty (both logged):
  // each leaves its project held against the defaults, and the file is kept aside as
  // "accepted.json.bad-{ms}" before it is next written.
  static AcceptedStore load(const std::filesystem::path& config_dir, const Registry& registered);

  // What a project's file is held against: the settings accepted for this id in this folder;
  // the file's own for a project registered there before this PC kept any; the defaults for any
  // other, the same id in another folder included.
  ProjectSettings reference(const std::string& id, const std::filesystem::path& folder,
                            const ProjectSettings& file) const;
  // Records settings this PC wrote or the user accepted for the project of this id in this
  // (canonical) folder; true when that changed the store.
  bool remember(const std::string& id, const std::filesystem::path& folder,
                const ProjectSettings& settings);
  // Drops what was kept for a project that is removed, so that no folder arriving later with
  // its id finds it.
  void forget(const std::string& id);
  // Rewrites the file (pretty, atomically) when something changed since it was last written.
  void save_changes();

 private:
  struct Entry {
    std::filesystem::path folder;
    ProjectSettings settings;
    bool operator==(const Entry&) const = default;
  };

  void read(const Json& file, const Registry& registered);
  // The folder an entry holds for: the one it names, else (an entry written before entries
  // named their folder) the one registered with its id; none while its id is not registered.
  std::optional<std::filesystem::path> bound_folder(const std::string& id,
                                                    const std::optional<std::string>& named,
                                                    const Registry& registered);
  // Runs `read` for one part of the file; a failure skips that part alone.
  template <class F>
  void read_part(const std::string& what, F read);

  std::filesystem::path path_;
  std::map<std::string, Entry> projects_;
  // Registered before this PC kept settings, not opened since: id → folder.
  std::map<std::string, std::filesystem::path> adopt_;
  bool dirty_ = false;
  bool keep_aside_ = false;  // the file was not taken whole: a copy stays before it is replaced
};

// save_changes after an opening, a failure only logged: the settings in force are already
// held, and a store left behind only makes the next opening stricter.
void keep_changes(AcceptedStore& accepted);

// Opens a project folder as the core does: an id registered for another folder is not taken,
// the folder's settings are held against what this PC accepted for it, and the settings the
// opening keeps in force are remembered. The caller saves the store.
Workspace open_admitted(const std::filesystem::path& path, const std::string& account_id,
                        const std::string& language, const Registry& registry,
                        AcceptedStore& accepted);

}  // namespace pelko
