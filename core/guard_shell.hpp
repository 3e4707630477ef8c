// How the guard reads a shell command line: the words it tests as paths, and the folders
// that the line's `cd` and `pushd` may take the words after them to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::guard {

struct ShellWord {
  std::string text;
  std::size_t begin = 0;  // where it starts in the command line
};

// Split at white space and at ; & | ( ) < > ` ' " and =, empty words left out.
std::vector<ShellWord> shell_words(std::string_view command);

// Where a `cd` or `pushd` may take the rest of a command line.
struct FolderChange {
  std::size_t from = 0;               // words that start here or later may run there
  std::optional<std::string> folder;  // the argument as the shell takes it; none: unknowable
  std::string shown;                  // the argument as the agent wrote it, for a refusal
};

// Every `cd` and `pushd` of `line`, in order. A relative argument counts as unknowable when
// the shell may look for it elsewhere than in its folder: `cd_searches_elsewhere` (CDPATH
// or cdable_vars set in the environment), or the line names either. Loops, functions and
// traps, which may run words again or later than written, make one unknowable change from
// the start of the line.
std::vector<FolderChange> folder_changes(std::string_view line, bool cd_searches_elsewhere);

}  // namespace pelko::guard
