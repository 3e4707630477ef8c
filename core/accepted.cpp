#include "core/accepted.hpp"

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"

namespace pelko {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "pelko_core::accepted";

OrderedJson settings_json(const ProjectSettings& s) {
  OrderedJson j;
  j["policy"] = s.policy.to_json();
  if (s.ui_url) j["uiUrl"] = *s.ui_url;
  return j;
}

ProjectSettings read_settings(const std::string& id, const Json& v) {
  if (json::is_duplicate_marker(v)) fail("duplicate field `{}`", id);
  json::Fields f(v);
  return {Policy::from_json(f.req_value("policy")), f.opt<std::string>("uiUrl")};
}

}  // namespace

AcceptedStore AcceptedStore::load(const fs::path& config_dir, const Registry& registered) {
  AcceptedStore store;
  store.path_ = config_dir / "accepted.json";
  try {
    std::optional<std::string> text = files::read_if_exists(store.path_);
    if (!text) {
      for (const auto& entry : registered.workspaces) store.adopt_.insert(entry.id);
      store.dirty_ = true;  // written at once, so that this happens only once
      return store;
    }
    Json v = json::parse_strict(*text);
    json::Fields f(v);
    Json projects = f.req<Json>("projects");
    if (!projects.is_object()) fail("invalid type for field `projects`: expected an object");
    for (const auto& [id, s] : projects.items()) store.projects_[id] = read_settings(id, s);
    for (std::string& id : f.get_or<std::vector<std::string>>("adopt", {}))
      store.adopt_.insert(std::move(id));
  } catch (const std::exception& e) {
    // Read as empty: every project's file is then held against the defaults, never trusted.
    log::warn(kLog, "ignoring {}: {}", store.path_.string(), display(e));
    store.projects_.clear();
    store.adopt_.clear();
  }
  return store;
}

ProjectSettings AcceptedStore::reference(const std::string& id, const ProjectSettings& file) const {
  if (auto it = projects_.find(id); it != projects_.end()) return it->second;
  if (adopt_.count(id)) return file;
  return ProjectSettings{};
}

bool AcceptedStore::remember(const std::string& id, const ProjectSettings& settings) {
  bool adopted = adopt_.erase(id) > 0;
  auto [it, added] = projects_.try_emplace(id, settings);
  bool changed = adopted || added || it->second != settings;
  it->second = settings;
  dirty_ = dirty_ || changed;
  return changed;
}

void AcceptedStore::save_changes() {
  if (!dirty_) return;
  OrderedJson projects = OrderedJson::object();
  for (const auto& [id, s] : projects_) projects[id] = settings_json(s);
  OrderedJson j;
  j["projects"] = std::move(projects);
  if (!adopt_.empty()) j["adopt"] = std::vector<std::string>(adopt_.begin(), adopt_.end());
  files::write_atomic(path_, json::pretty(j));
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
  admission.reference = [&](const std::string& id, const ProjectSettings& file) {
    return accepted.reference(id, file);
  };
  Workspace w = Workspace::open(path, account_id, language, admission);
  accepted.remember(w.id, ProjectSettings::of(w.config));
  return w;
}

}  // namespace pelko
