// How the guard reads a shell command line: the words it tests as paths, and the folders
// each of them may be read from, as the line's `cd`, `pushd` and `popd` move the shell.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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

// A folder where words of a command line may run.
struct ShellPlace {
  std::optional<std::filesystem::path> folder;  // none: one the text does not tell
  std::string shown;                            // then: the `cd` that leads there, as written
  std::optional<std::string> refusal;           // every word read there is refused so
};

// Where a `cd` argument (its quotes removed) leads from a place.
struct FolderReach {
  std::optional<std::filesystem::path> folder;  // none: the text does not tell
  std::optional<std::string> refusal;           // the argument itself is refused so
};
using ResolveFolder = std::function<FolderReach(const ShellPlace& from, const std::string& argument)>;

// The words that start in [begin, end) may run in each of `places`.
struct ShellStretch {
  std::size_t begin = 0, end = 0;
  std::vector<std::size_t> places;  // indices into ShellReading::places
};

struct ShellReading {
  std::vector<ShellPlace> places;          // the first is the starting folder
  std::vector<ShellStretch> stretches;     // in no order; a loop's body comes once per pass
  std::vector<std::size_t> command_names;  // where the words naming a command begin, sorted
};

// The folders each word of `line` may run in, from `start`. After `cd X &&` the shell is in
// X alone, after `cd X ||` where it was, after `;` in either; a subshell, a pipe's side and
// a command put in the background keep their folder changes to themselves; a loop runs its
// body again from where the body ended. A relative `cd` argument counts as unknowable when
// the shell may look for it elsewhere than in its folder: `cd_searches_elsewhere` (CDPATH
// or cdable_vars set in the environment), or the line names either. Quoted text, documents
// and substitutions are read as scripts too (of `sh -c`, `eval`); a command name that may
// turn into `cd` (quoted, escaped, or with an expansion) is a `cd` the guard cannot follow.
ShellReading read_shell(std::string_view line, const std::filesystem::path& start,
                        bool cd_searches_elsewhere, const ResolveFolder& resolve);

// For each of `begins` (increasing), the places of every stretch that holds it, in
// ShellReading::places order of first appearance; empty where no stretch does.
std::vector<std::vector<std::size_t>> places_at(const ShellReading& reading,
                                                const std::vector<std::size_t>& begins);

}  // namespace pelko::guard
