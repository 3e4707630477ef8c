// The bubblewrap sandbox of agent and check processes: whether bubblewrap works here, and
// the argument list that confines a process to its project plus the tool folders it needs.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/guard_protected.hpp"

namespace pelko {

struct Workspace;

struct SandboxSupport {
  bool available = false;
  std::optional<std::string> reason;  // French, absent when available

  bool operator==(const SandboxSupport&) const = default;
  // "available" always, "reason" when present.
  OrderedJson to_json() const;
};

namespace sandbox {

// Remembers a successful probe for its lifetime; a failed one is tried again at the next call.
class Probe {
 public:
  // Blocking: may run "bwrap" and wait for it. Never call it with the state lock held.
  SandboxSupport check();

 private:
  std::atomic<bool> works_{false};
};

// The process-wide probe, and its answer.
Probe& shared_probe();
SandboxSupport support();

// The input of `bwrap_args`. Later mounts lie over earlier ones; the order is: the home
// folders and /run hidden, the CLI profile and tool folders, binaries, extra folders, GPU
// devices, the `hidden` paths that hold the project or one of those put-back folders (which
// are bound again), the project, then `pinned`, `read_only`, `writable`, `masked`, the other
// `hidden` paths, `unmasked`, `unmasked_writable` and `own_copies`.
struct SandboxConfig {
  std::filesystem::path workspace_dir;
  bool workspace_read_only = false;
  std::filesystem::path workdir;
  std::vector<std::filesystem::path> binaries;     // read-only (symbolic links skipped)
  std::vector<std::filesystem::path> extra_read;   // read-only
  std::vector<std::filesystem::path> extra_write;  // writable
  std::optional<std::filesystem::path> claude_config_dir;
  bool gpu = false;
  // Writable folders bound over themselves: a mount point cannot be renamed, so that no
  // rename carries away a read-only path below it and frees its name.
  std::vector<std::filesystem::path> pinned;
  // Inside the project: bound read-only over it, then folders of those bound back writable.
  std::vector<std::filesystem::path> read_only;
  std::vector<std::filesystem::path> writable;
  // Hidden: a folder behind an empty tmpfs, a file behind /dev/null.
  std::vector<std::filesystem::path> masked;
  // Files shown again, read-only, inside the masked folders.
  std::vector<std::filesystem::path> unmasked;
  // Folders shown again, writable, inside the masked folders (the session's conversations).
  std::vector<std::filesystem::path> unmasked_writable;
  // Pelko's places no session may see, behind an empty tmpfs, over the extra folders too.
  std::vector<std::filesystem::path> hidden;
  // {source, target}: bound writable over a path of the profile, the session's own copy of
  // what the CLI keeps there for every project.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> own_copies;
};

// What the links of the folder `etc` lead through inside the folder `run`, as the kernel
// follows them: the links met there (`links`, {link, target as written}) and the regular
// files they end on (`files`). Only files: a folder there may hold a daemon's socket.
struct LinksInto {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> links;
  std::vector<std::filesystem::path> files;
  bool operator==(const LinksInto&) const = default;
};
LinksInto links_into(const std::filesystem::path& etc, const std::filesystem::path& run);

// The bubblewrap arguments, up to the program ("--" and the command are the caller's). Reads
// the file system (existence tests, the /dev and /etc listings), changes nothing, never fails.
std::vector<std::string> bwrap_args(const SandboxConfig& config);

// "/dev/nvidia*" device nodes, in listing order.
std::vector<std::filesystem::path> gpu_devices();

// The name the agent CLI gives, in its profile's "projects" folder, to the folder of the
// conversations it has in `workdir`: every UTF-16 unit of the path that is not an ASCII
// letter or digit becomes "-"; past 200 units the name is cut there and followed by "-" and
// the path's hash (Java's string hash, its absolute value in base 36).
std::string conversation_folder_name(const std::filesystem::path& workdir);

// What the confined session may write inside the project. In every mode, what programs
// outside the sandbox read at their next start (guard::protected_paths) stays read-only
// wherever the sandbox lets the session write, and of the CLI profile's conversations only
// the member's own are there.
enum class Mode {
  Normal,    // the project; ".pelko" read-only but ".pelko/ui" for the designer ("ui")
  ReadOnly,  // nothing (a review)
  Page,      // ".pelko/ui" only (a ticket on the workspace page)
};

struct Session {
  Mode mode = Mode::Normal;
  // The member, whose guard policy file stays readable; absent for project checks.
  std::optional<std::string> agent_id;
};

// Where a session's own copies of the profile's shared data are kept across its sessions:
// a folder of the state folder per project, named as the CLI names its conversations.
std::filesystem::path own_profile_data(const std::filesystem::path& state_dir,
                                       const std::filesystem::path& project);

// The sandbox of one process of the workspace: nullopt when its policy turns the sandbox
// off; an error when bubblewrap does not work ("bac à sable indisponible (…)"), the agent
// CLI or the guard executable cannot be found. `places` are hidden inside; a session (with
// an agent id) gets its own copy of the profile's shared data from the state folder, a
// check none of it. A caller that gets a list starts its program through scope::command
// with it. Blocking until bubblewrap has once been found to work.
std::optional<std::vector<std::string>> args(
    const Workspace& workspace, const std::filesystem::path& workdir,
    const std::optional<std::filesystem::path>& claude_config_dir, const Session& session,
    const PelkoPlaces& places, Probe& probe = shared_probe());

}  // namespace sandbox
}  // namespace pelko
