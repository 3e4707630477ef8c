/*
 * Keeps accounts, the workspaces attached to them, preferences and a few optional settings in
 * memory and in one JSON file, registry.json. Loading parses the file strictly and makes sure at
 * least one account exists; the methods that change a list edit it in memory, then rewrite the
 * whole file. Two rules tie the lists together: a workspace is registered only under a known
 * account, and an account that still has workspaces cannot be deleted. Lookups by folder compare
 * resolved paths, not strings.
 */
#include "core/registry.hpp"

#include <algorithm>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"

namespace pelko {
namespace {

OrderedJson entry_json(const WorkspaceEntry& w) {
  OrderedJson j;
  j["id"] = w.id;
  j["accountId"] = w.account_id;
  j["path"] = w.path;
  return j;
}

Account read_account(const Json& v) {
  json::Fields f(v);
  return {f.req<std::string>("id"), f.req<std::string>("name"),
          f.opt<std::string>("claudeConfigDir")};
}

// The values fill WorkspaceEntry by position and all are read as strings, so a swapped order would
// still compile and mix up account and path.
WorkspaceEntry read_entry(const Json& v) {
  json::Fields f(v);
  return {f.req<std::string>("id"), f.req<std::string>("accountId"), f.req<std::string>("path")};
}

Preferences read_preferences(const Json& v) {
  json::Fields f(v);
  Preferences p;
  p.language = f.req<std::string>("language");
  p.pc_name = f.opt<std::string>("pcName");
  // A file without localModel takes the default here; to_json writes the field unconditionally, so
  // the next save records that model.
  p.local_model = f.get_or<std::string>("localModel", default_local_model());
  return p;
}

template <class T, class F>
std::vector<T> read_list(const json::Fields& f, const char* key, F read) {
  const Json& v = f.req_value(key);
  if (!v.is_array()) fail("invalid type for field `{}`: expected an array", key);
  std::vector<T> out;
  for (const auto& item : v) out.push_back(read(item));
  return out;
}

Registry parse(const std::string& text) {
  if (!is_utf8(text)) fail("stream did not contain valid UTF-8");
  Json v = json::parse_strict(text);
  json::Fields f(v);
  Registry r;
  r.accounts = read_list<Account>(f, "accounts", read_account);
  r.workspaces = read_list<WorkspaceEntry>(f, "workspaces", read_entry);
  if (const Json* p = f.find("preferences")) r.preferences = read_preferences(*p);
  if (auto s = f.opt<Json>("skills_server")) {
    json::Fields sf(*s);
    r.skills_server = SkillsServer{sf.req<std::string>("url"), sf.req<std::string>("token")};
  }
  r.pc_id = f.opt<std::string>("pc_id");
  return r;
}

// Symbolic links are resolved in the part of the path that exists and the rest is only normalized,
// so a folder that is not there yet can still be compared. On a file system error the cleanup is
// purely textual: /a/b/../c becomes /a/c.
std::filesystem::path resolved_form(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : resolved;
}

}  // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return resolved_form(a) == resolved_form(b);
}

std::string default_local_model() { return "gemma-3-1b"; }

OrderedJson to_json(const Account& a) {
  OrderedJson j;
  j["id"] = a.id;
  j["name"] = a.name;
  if (a.claude_config_dir) j["claudeConfigDir"] = *a.claude_config_dir;
  return j;
}

OrderedJson to_json(const Preferences& p) {
  OrderedJson j;
  j["language"] = p.language;
  if (p.pc_name) j["pcName"] = *p.pc_name;
  j["localModel"] = p.local_model;
  return j;
}

Registry Registry::load(const std::filesystem::path& config_dir) {
  Registry r;
  auto path = config_dir / "registry.json";
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // A file that is read but does not parse throws here, before the save below, so a default
  // registry does not replace it.
  if (!ec && std::filesystem::exists(st)) r = parse(files::read(path));
  // Set after the assignment above, which replaces the whole object, and before save(), which
  // writes to this path.
  r.path = path;
  if (r.accounts.empty()) {
    r.accounts.push_back({kDefaultAccountId, "Personnel", std::nullopt});
    r.save();
  }
  return r;
}

// Throws on a bad path before write_atomic is called, so the saved file stays as it was. Unset
// optional fields are left out, and the keys must match those parse reads.
std::string Registry::to_text() const {
  for (const auto& w : workspaces)
    if (!is_utf8(w.path)) fail("path contains invalid UTF-8 characters");
  OrderedJson j;
  j["accounts"] = OrderedJson::array();
  for (const auto& a : accounts) j["accounts"].push_back(to_json(a));
  j["workspaces"] = OrderedJson::array();
  for (const auto& w : workspaces) j["workspaces"].push_back(entry_json(w));
  j["preferences"] = to_json(preferences);
  if (skills_server) {
    OrderedJson s;
    s["url"] = skills_server->url;
    s["token"] = skills_server->token;
    j["skills_server"] = s;
  }
  if (pc_id) j["pc_id"] = *pc_id;
  return json::pretty(j);
}

// A client whose change cannot be saved is told why, not only where.
void Registry::save() const {
  // Mode 0600 keeps the file to its owner, as it can hold the skills server token.
  with_whole_message([&] { files::write_atomic(path, to_text(), 0600); });
}

// The pointer leads into the accounts vector: adding or deleting an account can invalidate it. An
// unknown id gives nullptr.
const Account* Registry::account(const std::string& id) const {
  for (const auto& a : accounts)
    if (a.id == id) return &a;
  return nullptr;
}

Account Registry::create_account(const std::string& name) {
  std::string trimmed = trim(name);
  if (trimmed.empty()) fail("nom de compte vide");
  Account a{uuid_v4(), trimmed, std::nullopt};
  accounts.push_back(a);
  save();
  return a;
}

void Registry::delete_account(const std::string& id) {
  if (std::any_of(workspaces.begin(), workspaces.end(),
                  [&](const WorkspaceEntry& w) { return w.account_id == id; }))
    fail("le compte contient encore des workspaces");
  // With one account left this refuses whatever the id; with several, an unknown id erases
  // nothing.
  if (accounts.size() == 1) fail("impossible de supprimer le dernier compte");
  std::erase_if(accounts, [&](const Account& a) { return a.id == id; });
  save();
}

void Registry::update_account(const std::string& id, const std::optional<std::string>& name,
                              const ProfileChange& profile) {
  auto it = std::find_if(accounts.begin(), accounts.end(),
                         [&](const Account& a) { return a.id == id; });
  if (it == accounts.end()) fail("compte inconnu : {}", id);
  if (name) {
    std::string trimmed = trim(*name);
    if (!trimmed.empty()) it->name = trimmed;
  }
  // Two levels of optional: an empty outer one leaves the folder alone, an empty inner one or a
  // blank string clears it.
  if (profile) {
    const auto& folder = *profile;
    if (folder && !is_blank(*folder))
      it->claude_config_dir = *folder;
    else
      it->claude_config_dir.reset();
  }
  save();
}

void Registry::upsert_workspace(const std::string& id, const std::string& account_id,
                                const std::string& path) {
  if (!account(account_id)) fail("compte inconnu : {}", account_id);
  auto it = std::find_if(workspaces.begin(), workspaces.end(),
                         [&](const WorkspaceEntry& w) { return w.id == id; });
  if (it != workspaces.end()) {
    it->account_id = account_id;
    it->path = path;
  } else {
    workspaces.push_back({id, account_id, path});
  }
  save();
}

void Registry::remove_workspace(const std::string& id) {
  std::erase_if(workspaces, [&](const WorkspaceEntry& w) { return w.id == id; });
  save();
}

// True only when the id belongs to another folder. With "a" registered at /x/p, asking for "a" at
// /x/./p gives false and at /y gives true.
bool Registry::id_taken(const std::string& id, const std::filesystem::path& folder) const {
  return std::any_of(workspaces.begin(), workspaces.end(), [&](const WorkspaceEntry& w) {
    return w.id == id && !same_folder(w.path, folder);
  });
}

std::optional<std::string> Registry::id_of(const std::filesystem::path& folder) const {
  for (const WorkspaceEntry& w : workspaces)
    if (same_folder(w.path, folder)) return w.id;
  return std::nullopt;
}

}  // namespace pelko
