/*
 * Keeps, for each project id, the folder and settings accepted on this PC, and says what a
 * project's own file is compared with when it is opened. Loading fills two maps from
 * accepted.json: one with accepted settings, one with projects whose file is still to be taken as
 * it stands. An opening consults the store first, then records the settings that resulted, which
 * moves the project from the second map to the first. Changes stay in memory until the store is
 * saved, and a file that was not fully read is copied before it is replaced.
 */
#include "core/accepted.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/time.hpp"

namespace pelko {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "pelko_core::accepted";

std::optional<fs::path> registered_folder(const Registry& registry, const std::string& id) {
  for (const auto& entry : registry.workspaces)
    if (entry.id == id) return fs::path(entry.path);
  return std::nullopt;
}

// Refuses a key given twice instead of choosing one of its values. It is called inside read_part,
// so that id alone is dropped and the others still load.
const Json& entry_value(const std::string& id, const Json& v) {
  if (json::is_duplicate_marker(v)) fail("duplicate field `{}`", id);
  return v;
}

OrderedJson settings_json(const fs::path& folder, const ProjectSettings& s) {
  OrderedJson j;
  j["folder"] = folder.string();
  j["policy"] = s.policy.to_json();
  if (s.ui_url) j["uiUrl"] = *s.ui_url;
  return j;
}

// The file as it was, beside it, before it is replaced. A hard link first, so that the file's
// own name never goes missing: a missing file would let every registered project keep its own
// settings.
void keep_aside(const fs::path& path) {
  fs::path copy = path;
  copy += fmt::format(".bad-{}", now_ms());
  std::error_code ec;
  fs::create_hard_link(path, copy, ec);
  if (ec == std::errc::no_such_file_or_directory) return;  // nothing left to keep
  // Where a hard link cannot be made, a real copy serves. copy_file sets ec anew, so the check
  // below sees the result of the last attempt.
  if (ec) fs::copy_file(path, copy, ec);
  // Throwing here stops save_changes before its write: the file that could not be copied stays in
  // place and the store stays dirty.
  if (ec)
    throw Error(fmt::format("copie de {} en {}", path.string(), copy.string()),
                Error(ec.message()));
  log::warn(kLog, "{} kept as {}", path.string(), copy.string());
}

}  // namespace

AcceptedStore AcceptedStore::load(const fs::path& config_dir, const Registry& registered) {
  AcceptedStore store;
  store.path_ = config_dir / "accepted.json";
  try {
    std::optional<std::string> text = files::read_if_exists(store.path_);
    if (!text) {
      for (const auto& entry : registered.workspaces) store.adopt_[entry.id] = entry.path;
      store.dirty_ = true;  // written at once, so that this happens only once
      return store;
    }
    // A syntax error or a missing `projects` throws out of here and costs the whole file; a bad
    // entry further in is caught by read_part and costs only itself.
    store.read(json::parse_strict(*text), registered);
  } catch (const std::exception& e) {
    // Read as empty: every project's file is then held against the defaults, never trusted.
    log::warn(kLog, "ignoring {}: {}", store.path_.string(), display(e));
    store.projects_.clear();
    store.adopt_.clear();
    // dirty_ is not set here: the unreadable file stays where it is until some change calls for a
    // write, and is copied only then.
    store.keep_aside_ = true;
  }
  return store;
}

// Calls nest: a bad id inside `adopt` is caught by the inner call, so the loop around it goes on
// with the next id.
template <class F>
void AcceptedStore::read_part(const std::string& what, F read) {
  try {
    read();
  } catch (const std::exception& e) {
    log::warn(kLog, "{}: skipping {}: {}", path_.string(), what, display(e));
    keep_aside_ = true;
  }
}

// Only what is kept for a registered project counts: a removed project's settings wait for no
// folder that arrives with its id.
std::optional<fs::path> AcceptedStore::bound_folder(const std::string& id,
                                                    const std::optional<std::string>& named,
                                                    const Registry& registered) {
  std::optional<fs::path> folder = registered_folder(registered, id);
  if (!folder || !named) dirty_ = true;  // dropped, or bound to its registered folder
  // A named folder wins even when the registry now holds another path for the id; reference
  // settles that later by comparing it with the folder being opened.
  if (folder && named) folder = *named;
  return folder;
}

void AcceptedStore::read(const Json& file, const Registry& registered) {
  json::Fields f(file);
  const Json& projects = f.req_value("projects");
  if (!projects.is_object()) fail("invalid type for field `projects`: expected an object");
  // Named, not bound: clang's lambdas cannot capture a structured binding.
  for (const auto& item : projects.items()) {
    const std::string& id = item.key();
    const Json& v = item.value();
    read_part(fmt::format("the entry of {}", id), [&] {
      json::Fields entry(entry_value(id, v));
      // Parsed whole before bound_folder runs, so a policy that cannot be read neither stores half
      // an entry nor marks the store dirty.
      ProjectSettings settings{Policy::from_json(entry.req_value("policy")),
                               entry.opt<std::string>("uiUrl")};
      if (auto folder = bound_folder(id, entry.opt<std::string>("folder"), registered))
        projects_[id] = Entry{std::move(*folder), std::move(settings)};
    });
  }
  read_part("adopt", [&] {
    const Json* adopt = f.find("adopt");
    if (!adopt) return;
    auto add = [&](const std::string& id, const std::optional<std::string>& named) {
      if (auto folder = bound_folder(id, named, registered)) adopt_[id] = std::move(*folder);
    };
    if (adopt->is_array()) {  // ids alone, as written before entries named their folder
      for (const Json& id : *adopt)
        read_part("an adopted id", [&] {
          // Without a named folder, bound_folder takes the registered one and marks the store
          // dirty, so the next save writes the object form.
          add(json::Fields::convert<std::string>("adopt", id), std::nullopt);
        });
      return;
    }
    if (!adopt->is_object()) fail("invalid type for field `adopt`: expected an object");
    for (const auto& item : adopt->items()) {
      const std::string& id = item.key();
      read_part(fmt::format("the adopted {}", id), [&] {
        add(id, json::Fields::convert<std::string>(id, entry_value(id, item.value())));
      });
    }
  });
}

ProjectSettings AcceptedStore::reference(const std::string& id, const fs::path& folder,
                                         const ProjectSettings& file) const {
  // An id found here never falls through to adopt_: with settings accepted for /a/x, opening /b/x
  // under the same id gives the defaults.
  if (auto it = projects_.find(id); it != projects_.end())
    return same_folder(it->second.folder, folder) ? it->second.settings : ProjectSettings{};
  // Handing back the file's own settings compares the file with itself, so it differs in nothing.
  if (auto it = adopt_.find(id); it != adopt_.end() && same_folder(it->second, folder))
    return file;
  return ProjectSettings{};
}

bool AcceptedStore::remember(const std::string& id, const fs::path& folder,
                             const ProjectSettings& settings) {
  bool adopted = adopt_.erase(id) > 0;
  Entry entry{folder, settings};
  // Does nothing when the id is already held, so the comparison below is then made with the old
  // entry. Recording equal values again returns false and causes no write, unless the id was still
  // waiting in adopt_.
  auto [it, added] = projects_.try_emplace(id, entry);
  bool changed = adopted || added || it->second != entry;
  it->second = std::move(entry);
  dirty_ = dirty_ || changed;
  return changed;
}

void AcceptedStore::forget(const std::string& id) {
  // Added with + and not joined with ||, which would skip the second erase once the first had
  // found the id.
  bool dropped = projects_.erase(id) + adopt_.erase(id) > 0;
  dirty_ = dirty_ || dropped;
}

void AcceptedStore::save_changes() {
  if (!dirty_) return;
  // The flag is cleared only once the copy is made, so a write that fails afterwards and is tried
  // again makes no second copy.
  if (keep_aside_) keep_aside(path_);
  keep_aside_ = false;
  OrderedJson projects = OrderedJson::object();
  for (const auto& [id, e] : projects_) projects[id] = settings_json(e.folder, e.settings);
  OrderedJson j;
  j["projects"] = std::move(projects);
  if (!adopt_.empty()) {
    OrderedJson adopt = OrderedJson::object();
    for (const auto& [id, folder] : adopt_) adopt[id] = folder.string();
    j["adopt"] = std::move(adopt);
  }
  files::write_atomic(path_, json::pretty(j));
  // Reached only when the write did not throw; after a failure the next call tries again.
  dirty_ = false;
}

void keep_changes(AcceptedStore& accepted) {
  try {
    accepted.save_changes();
  } catch (const std::exception& e) {
    log::warn(kLog, "accepted settings not saved: {}", display(e));
  }
}

Workspace open_admitted(const fs::path& path, const std::string& account_id,
                        const std::string& language, const Registry& registry,
                        AcceptedStore& accepted) {
  Admission admission;
  admission.id_taken = [&](const std::string& id, const fs::path& folder) {
    return registry.id_taken(id, folder);
  };
  admission.registered_id = [&](const fs::path& folder) { return registry.id_of(folder); };
  admission.reference = [&](const std::string& id, const fs::path& folder,
                            const ProjectSettings& file) {
    return accepted.reference(id, folder, file);
  };
  // The opening must come before remember: recorded first, the file's settings would become their
  // own reference. If it throws, nothing is recorded.
  Workspace w = Workspace::open(path, account_id, language, admission);
  accepted.remember(w.id, w.path, ProjectSettings::of(w.config));
  return w;
}

}  // namespace pelko
