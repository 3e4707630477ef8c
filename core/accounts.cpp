// Core operations on accounts, registered workspaces and preferences.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/error.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/core.hpp"

namespace pelko {
namespace {

constexpr std::size_t kPcNameChars = 40;
constexpr const char* kLanguages[] = {"fr", "en", "es", "de", "it"};

// An empty HOME counts as unset and the user database is asked instead. getpwuid's result lives in
// storage that later calls may overwrite, so it is copied at once.
std::optional<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir);
  return std::nullopt;
}

// Gives a reference into the state, not a copy: what callers change through it changes the listed
// project. Use it only while that state is held and the list is unchanged.
Workspace& find_open(State& s, const std::string& id) {
  Workspace* w = s.workspace(id);
  if (!w) fail("workspace inconnu : {}", id);
  return *w;
}

std::string non_blank(const std::string& name) {
  std::string trimmed = trim(name);
  if (trimmed.empty()) fail("nom vide");
  return trimmed;
}

}  // namespace

Workspace Core::add_workspace(const std::filesystem::path& path,
                              const std::string& account_id) const {
  auto s = state();
  // Checked before the folder is opened, so an unknown account leaves the registry and the
  // accepted settings untouched.
  if (!s->registry.account(account_id)) fail("compte inconnu : {}", account_id);
  Workspace opened = open_admitted(path, account_id, s->registry.preferences.language,
                                   s->registry, s->accepted);
  s->registry.upsert_workspace(opened.id, account_id, opened.path.string());
  keep_changes(s->accepted);
  if (Workspace* existing = s->workspace(opened.id)) {
    // Opening a listed project again refreshes its record but keeps the members' current states,
    // which belong to the running sessions. Its history is not loaded a second time, which would
    // double its events.
    opened.agent_states = existing->agent_states;
    *existing = opened;
  } else {
    if (opened.new_team) s->to_onboard.push_back(opened.id);
    auto history = opened.load_history(kHistoryAtStart);
    // The project may come from another configuration, with ids this one has not handed
    // out yet: the counter moves past them so that no id is given twice.
    for (const Event& e : history) s->next_event_id = std::max(s->next_event_id, e.id + 1);
    s->events.insert(s->events.end(), history.begin(), history.end());
    // Events of all projects share one list ordered by id. The stable sort leaves those with equal
    // ids in their present order, the ones already listed first.
    std::stable_sort(s->events.begin(), s->events.end(),
                     [](const Event& a, const Event& b) { return a.id < b.id; });
    s->workspaces.push_back(opened);
  }
  registry_changed(s);
  // Once the record is listed, so that the lines reach its history.
  post_notes(s, *s->workspace(opened.id));
  // Only the returned copy is emptied here; the notes were posted from the listed record.
  opened.notes.clear();
  return opened;
}

void Core::move_workspace(const std::string& workspace_id, const std::string& account_id) const {
  auto s = state();
  // An id that is not open throws here, before the registry is changed.
  Workspace& w = find_open(*s, workspace_id);
  s->registry.upsert_workspace(workspace_id, account_id, w.path.string());
  w.account_id = account_id;
  registry_changed(s);
}

void Core::remove_workspace(const std::string& workspace_id) const {
  auto s = state();
  s->registry.remove_workspace(workspace_id);
  std::erase_if(s->workspaces, [&](const Workspace& w) { return w.id == workspace_id; });
  // What was accepted for the project goes with it: a folder that arrives later with its id,
  // even in the same place, starts from the defaults.
  s->accepted.forget(workspace_id);
  // Called directly and not through keep_changes, so a failed write reaches the caller instead of
  // only being logged.
  s->accepted.save_changes();
  registry_changed(s);
}

void Core::rename_workspace(const std::string& workspace_id, const std::string& name) const {
  std::string trimmed = non_blank(name);
  auto s = state();
  Workspace& w = find_open(*s, workspace_id);
  // The name is held twice, in the record and in the configuration that save_config writes, and
  // both must change together.
  w.name = trimmed;
  w.config.name = trimmed;
  w.save_config();
  registry_changed(s);
}

Account Core::create_account(const std::string& name) const {
  auto s = state();
  Account a = s->registry.create_account(name);
  registry_changed(s);
  return a;
}

void Core::delete_account(const std::string& account_id) const {
  auto s = state();
  s->registry.delete_account(account_id);
  registry_changed(s);
}

void Core::update_account(const std::string& account_id, const std::optional<std::string>& name,
                          const ProfileChange& profile) const {
  auto s = state();
  s->registry.update_account(account_id, name, profile);
  // Limits and identity depend on the profile, so a change of it drops what was held for the
  // account; a change of name alone keeps them.
  if (profile) {
    s->limits.erase(account_id);
    s->identities.erase(account_id);
  }
  registry_changed(s);
}

async::awaitable<void> Core::set_claude_profile(std::string account_id,
                                                std::optional<std::string> folder) const {
  std::optional<std::string> value;
  if (folder) {
    std::string trimmed = trim(*folder);
    auto home = home_folder();
    // With home /home/ana, "~/work" becomes "/home/ana/work". Both characters are cut because
    // joining "/work", an absolute path, would discard the home folder. "~" alone, "~bob/x", or
    // any path when no home is known, is kept as typed.
    if (trimmed.rfind("~/", 0) == 0 && home)
      value = (std::filesystem::path(*home) / trimmed.substr(2)).string();
    else
      value = trimmed;
  }
  update_account(account_id, std::nullopt, ProfileChange(value));
  // Comes after the update, which dropped the old identity, so the new one is looked up under the
  // new profile.
  co_await refresh_identity(account_id);
}

void Core::set_language(const std::string& code) const {
  // The match is exact, so "FR" is refused, and it is made before the state is touched.
  if (std::none_of(std::begin(kLanguages), std::end(kLanguages),
                   [&](const char* l) { return code == l; }))
    fail("langue non prise en charge : {}", code);
  auto s = state();
  s->registry.preferences.language = code;
  s->registry.save();
  registry_changed(s);
}

void Core::rename_pc(const std::string& name) const {
  std::string trimmed = non_blank(name);
  auto s = state();
  // Trimmed first, then cut, so leading blanks do not use up the 40 characters.
  s->registry.preferences.pc_name = first_chars(trimmed, kPcNameChars);
  s->registry.save();
  registry_changed(s);
}

void Core::set_skills_server(std::optional<SkillsServer> server) const {
  auto s = state();
  // A blank address means no server: the stored one is then removed, as when none is given.
  if (server && is_blank(server->url)) server.reset();
  s->registry.skills_server = std::move(server);
  if (!s->registry.pc_id) s->registry.pc_id = uuid_v4();
  s->registry.save();
  registry_changed(s);
}

std::optional<SkillsServer> Core::skills_server() const { return state()->registry.skills_server; }

std::string Core::server_name() const {
  auto s = state();
  // Until the PC is given a name, the host's own is shown.
  return s->registry.preferences.pc_name.value_or(inner_->host_name);
}

std::string Core::pc_id() const {
  auto s = state();
  // The id is made at the first request and kept in the registry, so later calls return the same
  // one.
  if (!s->registry.pc_id) {
    s->registry.pc_id = uuid_v4();
    try {
      s->registry.save();
    } catch (const std::exception&) {
      // The id stays in memory; the next successful save stores it.
    }
  }
  return *s->registry.pc_id;
}

}  // namespace pelko
