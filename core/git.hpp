// Git for the ticket workflow: runs `git` in a project folder, lists the state of a ticket's
// files, commits them under the application's own identity, and keeps the application's
// runtime files out of the repository.
//
// Agents can write the repository's hooks, configuration and attributes, so every git command
// run here is kept from starting programs the repository defines: hooks, the file-system
// monitor, commit signing and the clean/smudge filter drivers are switched off.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::git {

// The committer and author address: the reserved ".invalid" domain reaches no one.
inline constexpr std::string_view kCommitName = "Pelko";
inline constexpr std::string_view kCommitEmail = "pelko@pelko.invalid";

// Appended once to the repository's info/exclude; "# pelko" marks it as present.
inline constexpr std::string_view kExcludeMarker = "# pelko";
inline constexpr std::string_view kRuntimeBlock =
    "\n# pelko\n.pelko/guard/\n.pelko/history.jsonl\n.pelko/sessions.json\n.pelko/usage.json\n";

// Runs `git` with `args` in `folder` (blocking, no time limit), once the watched git folders of
// the project are swept (git_watch::sweep), and returns its standard output, trimmed. Fails with "git introuvable" (the system's error as cause) when it cannot start, and
// with "git {args} : {stderr}" when it exits unsuccessfully. Paths are taken literally, never as
// patterns.
std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// True when `folder` is inside a work tree; any failure gives false.
bool is_repo(const std::filesystem::path& folder);

// `git status --short` of those paths; empty without paths or on any failure.
std::string changes(const std::filesystem::path& folder, const std::vector<std::string>& paths);

// Stages those paths (additions, changes, deletions) and commits exactly them, whatever else
// is staged, as "Pelko". False when there are no paths or nothing of theirs changed.
bool commit_files(const std::filesystem::path& folder, const std::vector<std::string>& paths,
                  const std::string& message);

// The ticket title's first line, trimmed, with " ({id})"; prefixed with "feat: " unless it
// already starts with a conventional type ("fix(ui)!: ...").
std::string commit_message(std::string_view id, std::string_view title);

// Appends the runtime-file block to the repository's info/exclude unless its marker is there.
void exclude_runtime_files(const std::filesystem::path& folder);

}  // namespace pelko::git
