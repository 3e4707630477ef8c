// The git folders of projects whose agents run: a "commondir" or "config.worktree" made there
// leads the user's git to a configuration of its maker's, and the sandbox cannot bind a file
// that does not exist, so one that appears while sessions run is moved into the project's
// ".pelko/planted" at once. Also what earlier versions of Pelko left in those folders.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pelko::git_watch {

// A file moved out of a git folder: where it went, or none when it could only be removed.
struct Moved {
  std::filesystem::path from;
  std::optional<std::filesystem::path> to;
};

// Told of each file the watch moves, on the thread that moved it, before the sweep returns
// (under the watch's lock: it must not sweep or release itself).
using Report = std::function<void(const Moved&)>;

class Watch;

// One session's hold on the watch of its project's git folders. Every hold that ends sweeps
// once more; the last one stops the watch.
class Lease {
 public:
  Lease() = default;  // holds nothing
  explicit Lease(std::shared_ptr<Watch> watch);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // Sweeps and lets go; later calls do nothing.
  void release() noexcept;

 private:
  std::shared_ptr<Watch> watch_;
};

// Holds the watch of `project`'s git folders (guard::git_folders, as they are now), starting
// it when none runs: the files there then are the user's, and only those that appear later are
// moved. A hold taken while the watch runs first sweeps. `report` is the starting hold's.
Lease watch(const std::filesystem::path& project, Report report);

// Moves away at once what appeared in the git folders of the watched project that holds
// `folder`; nothing when none does. For every git command of Pelko's own.
void sweep(const std::filesystem::path& folder);

// The application's chat line for a moved file, paths shown relative to `project`.
std::string chat_line(const std::filesystem::path& project, const Moved& moved);

// Removes what earlier versions made in the project's main and submodule git folders (never in
// a linked worktree's, whose "commondir" is git's): a "commondir" holding "." alone, and an
// empty "config.worktree". Never fails.
void remove_placeholders(const std::filesystem::path& project);

}  // namespace pelko::git_watch
