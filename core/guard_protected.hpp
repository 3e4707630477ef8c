// What agents may never write: the paths that programs outside their sandbox (the user's git,
// agent CLI, build tools and shell) and later sessions load or run at their start. One list,
// which the sandbox binds read-only and the guard policy refuses, so that the two agree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko {

struct ProtectedPath {
  // How a sandbox keeps a missing one from being made by an agent:
  // - Folder, File: by making it empty first (a file holding `content`, with `mode`), for
  //   what reads an empty one as it reads none;
  // - Parent: by binding its folder read-only instead (made empty when missing), for a file
  //   whose tool would read any stand-in differently from a missing one;
  // - LeftOpen: not at all, for what nothing may stand in for.
  enum class Missing { Folder, File, Parent, LeftOpen };
  std::filesystem::path path;
  Missing missing = Missing::LeftOpen;
  std::string content{};
  unsigned mode = 0644;
  // Below the folder that is bound read-only (the path itself, or its folder for Parent): the
  // tool's caches, which stay writable so that its builds still work. Made empty when missing.
  std::vector<std::filesystem::path> writable{};

  bool operator==(const ProtectedPath&) const = default;
};

// Pelko's own places outside a session's project, as the Core knows them when the session or
// check starts: its state folder (the configuration folder) and every other registered
// project's folder.
struct PelkoPlaces {
  std::filesystem::path state_dir;
  std::vector<std::filesystem::path> other_projects;
};

namespace guard {

// The agent CLI's profile folder: the account's own, else "~/.claude".
std::filesystem::path profile_folder(const std::optional<std::filesystem::path>& claude_config_dir,
                                     const std::filesystem::path& home);

// A git folder that git uses for a project or one of its submodules.
struct GitFolder {
  std::filesystem::path path;
  // A linked worktree's own folder: its "commondir" is git's, leading to the common folder.
  bool linked = false;

  bool operator==(const GitFolder&) const = default;
};

// The git folders git uses in `project`: its ".git" folder, or the one its ".git" file names,
// then a worktree's common folder, the linked worktrees' folders, the submodules' folders
// under "modules" and the submodules' own ".git" folders. Reads the file system; never fails.
std::vector<GitFolder> git_folders(const std::filesystem::path& project);

// What agents must never change, paths that do not exist included:
// - in `project`, for each of its `git_folders`: the "hooks" folder and the files that hold
//   or locate its configuration ("config", "config.worktree", "commondir", and those of its
//   linked worktrees); the ".git" files of the project and of its submodules (the paths of
//   ".gitmodules" and of the submodules' git folders); the ".claude" folder (the project's
//   agent and skill definitions and CLI settings);
// - in the CLI's profile (`profile_folder`): what the CLI loads at its start (settings,
//   instructions, agents, commands, skills, hooks, plugins, its own install, its global
//   configuration "~/.claude.json" or "{profile}/.claude.json", and the rest of what the CLI
//   keeps from the commands of its own sandbox);
// - in the home's tool folders: what the tools run or read as configuration (cargo, go, bun
//   and pnpm programs, cargo, gradle and maven configuration);
// - Pelko's own folders in the user's cache and data folders (XDG_CACHE_HOME and
//   XDG_DATA_HOME when set, and their defaults): the cache holding the libraries the
//   application loads and the programs its tests run, and the window's web data and cache.
// Without a home folder, only the project's. Reads the file system, but no file that is not
// regular; never fails.
std::vector<ProtectedPath> protected_paths(
    const std::filesystem::path& project,
    const std::optional<std::filesystem::path>& claude_config_dir,
    const std::optional<std::filesystem::path>& home);

// `p` absolute, its links resolved as far as it exists (the rest normalised).
std::filesystem::path real_path(const std::filesystem::path& p);

// What no session may see at all: the state folder (its keys, the registry, every project's
// settings) and the other projects (their tokens, their code), each as its real path where
// it resolves, since that is where a mask over it holds.
std::vector<std::filesystem::path> hidden_paths(const PelkoPlaces& places);

// What the CLI keeps in its profile for every project at once, and reads back (edit
// backups it restores, task lists, plans, pasted text and images, logs, the prompt history,
// statistics, cached feature flags): each a folder (Missing::Folder) or a file
// (Missing::File, mode 0600). A session gets its project's own copy of each.
std::vector<ProtectedPath> profile_shared(const std::filesystem::path& profile);

}  // namespace guard
}  // namespace pelko
