// The guard policy: the rules one agent session's tool guard applies, its file (the only
// channel between the application and the guard process), and the path helpers the
// rules are built and tested with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace pelko {

struct GuardPolicy {
  std::filesystem::path root;  // the session's working folder
  std::vector<std::filesystem::path> forbidden;
  std::vector<std::filesystem::path> read_only;
  std::vector<std::filesystem::path> shell_outside;  // outside folders shell words may name
  std::vector<std::filesystem::path> outside_read;
  std::vector<std::filesystem::path> outside_write;
  std::optional<std::filesystem::path> writable_only;
  std::vector<std::string> ask;  // shell command prefixes that need the user's approval
  std::optional<std::string> approval_url;

  bool operator==(const GuardPolicy&) const = default;

  // Keys in declared order: root, forbidden, readOnly, shellOutside, outsideRead,
  // outsideWrite, writableOnly, ask, approvalUrl; the last five omitted when empty or
  // absent. Fails with "path contains invalid UTF-8 characters".
  OrderedJson to_json() const;
  // root, forbidden, readOnly and shellOutside required; unknown keys ignored; a repeated
  // key fails. `v` must come from json::parse_strict for repeated keys to be seen.
  static GuardPolicy from_json(const Json& v);
  static GuardPolicy parse(std::string_view text);
};

// ".pelko/guard/{agent id}.json" in the project folder.
std::filesystem::path guard_policy_file(const std::filesystem::path& project,
                                        std::string_view agent_id);
// ".pelko/guard/{agent id}": the member's own folder beside its policy, for what its CLI reads
// at its start and no other member may (the guard folder is forbidden to every agent, and
// the sandbox shows each member only its own policy and folder).
std::filesystem::path guard_member_dir(const std::filesystem::path& project,
                                       std::string_view agent_id);
// Creates that folder, refusing a symbolic link as it or as any folder above it in the
// project ("{} est un lien symbolique"); returns it.
std::filesystem::path make_guard_member_dir(const std::filesystem::path& project,
                                            std::string_view agent_id);
// Creates the file's folder with its parents and replaces the file whole, pretty, with
// mode 0600: the policy holds the session's bearer token (in its approval address).
void write_guard_policy(const std::filesystem::path& file, const GuardPolicy& policy);
// The same for a session: the file `guard_policy_file(project, agent_id)`, written only when
// neither ".pelko" nor its "guard" folder is a link ("{} est un lien symbolique" otherwise).
void write_guard_policy(const std::filesystem::path& project, std::string_view agent_id,
                        const GuardPolicy& policy);
GuardPolicy read_guard_policy(const std::filesystem::path& file);

namespace guard {

// `p` made absolute against `base` and normalised ("." dropped, ".." removing the last
// component, never above the root) without consulting the file system. A relative or
// empty base leaves a relative `p` relative.
std::filesystem::path resolve(const std::filesystem::path& base, std::string_view p);

// Whole-component prefix test of normalised paths: /home/ab is not under /home/a; a
// folder is under itself; nothing is under a relative folder.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& folder);

// HOME, else the user database; nullopt when neither knows it.
std::optional<std::filesystem::path> home_folder();

// The folders outside the workspace that shell words may always name: system folders,
// then the home folder's tool caches when the home folder is known.
std::vector<std::filesystem::path> default_shell_outside();

}  // namespace guard
}  // namespace pelko
