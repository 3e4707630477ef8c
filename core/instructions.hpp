// The project's instruction files for its agents (CLAUDE.md and the rest), gathered as the
// agent CLI gathers them at the project level, which it no longer does itself (it reads no
// settings source of the repository): Pelko gives their text in the prompt.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::instructions {

// One file of them, in the prompt as the CLI shows it.
struct Section {
  std::filesystem::path path;  // from the project, as named (a link keeps its own name)
  bool local = false;          // CLAUDE.local.md or one it imports: not checked in
  std::string text;            // never blank, its end trimmed

  bool operator==(const Section&) const = default;
};

// The CLI's files in its order: CLAUDE.md, .claude/CLAUDE.md, the ".md" files below
// .claude/rules (byte order, folders included), CLAUDE.local.md; each followed, depth first,
// by the files its "@path" imports name (outside code spans and fenced blocks, relative to the
// importing file, at most four imports deep, each file once). Everything is read inside the
// project (files::read_beneath): a link or an import that leads out of it, "@~/" ones
// included, is left out. At most `budget` bytes of text in all. What is left out or cut is
// told to the project's chat, one line each (project_files). Never fails.
std::vector<Section> gather(const std::filesystem::path& project, std::size_t budget);

// The paths that `text` (valid UTF-8, as every file gathered is) imports, as written (a "#"
// part cut, "\ " read as a blank), in order and each once.
std::vector<std::string> imports(std::string_view text);

}  // namespace pelko::instructions
