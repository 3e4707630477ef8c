#include "core/guard_shell.hpp"

#include <algorithm>
#include <cctype>

#include "core/guard_text.hpp"

namespace pelko::guard {
namespace {

bool is_one_of(char32_t c, std::string_view chars) {
  return c < 0x80 && chars.find(static_cast<char>(c)) != std::string_view::npos;
}

// A word of a command line where the shell may run a `cd`, split at white space and at
// the control characters but not at quotes, which are dropped: a `cd` inside a quoted
// "sh -c" script, or written "c''d", is still seen.
struct CommandWord {
  std::size_t begin = 0, end = 0;  // its place in the command line
  std::string bare;                // without its quotes and backslashes
  bool command = false;            // in the place of a command name
};

// After these, in the place of a command name, the next word is a command name too.
bool leads_to_command(std::string_view bare) {
  for (std::string_view w : {"!", "{", "do", "then", "else", "elif", "if", "while", "until", "time",
                             "builtin", "command", "eval"})
    if (bare == w) return true;
  // An assignment before the command: "CDPATH=/x cd y".
  auto eq = bare.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  return std::all_of(bare.begin(), bare.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); });
}

// "sh -c", "bash -ec": the next word is a script.
bool is_script_switch(std::string_view bare) {
  return bare.size() >= 2 && bare[0] == '-' && bare[1] != '-' && bare.back() == 'c';
}

std::vector<CommandWord> command_words(std::string_view line) {
  std::vector<CommandWord> words;
  CommandWord word;
  bool in_word = false;
  bool at_command = true;
  auto finish = [&](std::size_t end) {
    if (!in_word) return;
    word.end = end;
    word.command = at_command;
    at_command = (at_command && leads_to_command(word.bare)) || is_script_switch(word.bare);
    words.push_back(std::move(word));
    word = {};
    in_word = false;
  };
  for (std::size_t i = 0; i < line.size();) {
    std::size_t start = i;
    char32_t c = next_scalar(line, i);
    bool ends_command = c == '\n' || is_one_of(c, ";&|()`");
    if (is_space(c) || ends_command || is_one_of(c, "<>")) {
      finish(start);
      at_command = at_command || ends_command;
      continue;
    }
    if (!in_word) word.begin = start;
    in_word = true;
    if (!is_one_of(c, "'\"\\")) word.bare.append(line.substr(start, i - start));
  }
  finish(line.size());
  return words;
}

// The `cd` argument that `arg` begins, read as the shell reads it when the guard can know it
// from the text alone: no expansion, no pattern, quotes removed (they may hold blanks, not
// control characters). Also where it ends, or where `arg` does for one it cannot know.
std::pair<std::optional<std::string>, std::size_t> cd_argument(std::string_view line,
                                                               const CommandWord& arg) {
  static constexpr std::string_view kUnknowable = "$\\*?[{";
  std::pair<std::optional<std::string>, std::size_t> unknowable{std::nullopt, arg.end};
  std::string folder;
  std::size_t i = arg.begin;
  while (i < line.size()) {
    std::size_t start = i;
    char32_t c = next_scalar(line, i);
    if (is_space(c) || is_one_of(c, ";&|()<>`")) {
      i = start;
      break;
    }
    if (is_one_of(c, kUnknowable)) return unknowable;
    if (c == '\'' || c == '"') {
      auto close = line.find(static_cast<char>(c), i);
      if (close == std::string_view::npos) return unknowable;
      std::string_view quoted = line.substr(i, close - i);
      if (quoted.find_first_of(";&|()<>`\n") != std::string_view::npos ||
          quoted.find_first_of(kUnknowable) != std::string_view::npos)
        return unknowable;
      folder.append(quoted);
      i = close + 1;
      continue;
    }
    folder.append(line.substr(start, i - start));
  }
  return {std::move(folder), i};
}

// `folder` (a `cd` argument without its quotes), when the guard can know where it leads.
std::optional<std::string> known_folder(std::string folder, bool pushd, bool searches_elsewhere) {
  // "-" is the last folder; pushd's "+2" and "-2" turn its stack.
  if (folder == "-" || (pushd && (folder.starts_with('+') || folder.starts_with('-')))) return std::nullopt;
  if (folder.starts_with('~') && folder.size() > 1 && folder[1] != '/') return std::nullopt;  // ~user
  bool relative = !folder.starts_with('/') && !folder.starts_with('~');
  bool from_here = folder == "." || folder == ".." || folder.starts_with("./") || folder.starts_with("../");
  if (relative && !from_here && searches_elsewhere) return std::nullopt;
  return folder;
}

// The folder change of the `cd` or `pushd` that is `words[at]`, if it makes one.
std::optional<FolderChange> folder_change(std::string_view line, const std::vector<CommandWord>& words,
                                          std::size_t at, bool searches_elsewhere) {
  bool pushd = words[at].bare == "pushd";
  bool options = true;
  std::size_t end = words[at].end;
  for (std::size_t j = at + 1; j < words.size(); ++j) {
    std::string_view gap = line.substr(end, words[j].begin - end);
    if (gap.find_first_of(";&|)\n") != std::string_view::npos) break;  // its command ended
    const CommandWord& arg = words[j];
    std::string shown = arg.bare.empty() ? std::string(line.substr(arg.begin, arg.end - arg.begin)) : arg.bare;
    // After a redirection or inside a substitution the argument is anyone's guess.
    if (gap.find_first_of("(<>`") != std::string_view::npos) return FolderChange{arg.end, std::nullopt, shown};
    end = arg.end;
    if (options && arg.bare == "--") {
      options = false;
      continue;
    }
    bool turn = pushd && arg.bare.size() > 1 && std::isdigit(static_cast<unsigned char>(arg.bare[1]));
    if (options && arg.bare.size() > 1 && arg.bare[0] == '-' && !turn) continue;
    bool redirection = arg.end < line.size() && (line[arg.end] == '<' || line[arg.end] == '>') &&
                       arg.bare.find_first_not_of("0123456789") == std::string::npos;  // "2>x"
    if (redirection) return FolderChange{arg.end, std::nullopt, shown};
    auto [folder, folder_end] = cd_argument(line, arg);
    if (folder && folder->empty()) return std::nullopt;  // cd "" stays
    if (folder) folder = known_folder(std::move(*folder), pushd, searches_elsewhere);
    return FolderChange{folder_end, std::move(folder), shown};
  }
  // Without an argument cd goes home; pushd swaps with a folder named before.
  if (pushd) return std::nullopt;
  return FolderChange{end, "~", "~"};
}

// Loops, functions and traps run words again, or later than written, after a `cd` further
// on in the text.
bool runs_out_of_order(std::string_view line, const std::vector<CommandWord>& words) {
  for (const auto& w : words)
    if (w.command)
      for (std::string_view k : {"for", "while", "until", "select", "function", "trap"})
        if (w.bare == k) return true;
  for (auto open = line.find('('); open != std::string_view::npos; open = line.find('(', open + 1)) {
    auto next = line.find_first_not_of(" \t", open + 1);
    if (next != std::string_view::npos && line[next] == ')') return true;  // "name ()"
  }
  return false;
}

}  // namespace

std::vector<ShellWord> shell_words(std::string_view command) {
  std::vector<ShellWord> words;
  ShellWord word;
  for (std::size_t i = 0; i < command.size();) {
    std::size_t start = i;
    char32_t c = next_scalar(command, i);
    if (is_space(c) || is_one_of(c, ";&|()<>`'\"=")) {
      if (!word.text.empty()) words.push_back(std::move(word));
      word = {};
    } else {
      if (word.text.empty()) word.begin = start;
      word.text.append(command.substr(start, i - start));
    }
  }
  if (!word.text.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<FolderChange> folder_changes(std::string_view line, bool cd_searches_elsewhere) {
  auto words = command_words(line);
  bool elsewhere = cd_searches_elsewhere || line.find("CDPATH") != std::string_view::npos ||
                   line.find("cdable_vars") != std::string_view::npos;
  std::vector<FolderChange> changes;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i].command && (words[i].bare == "cd" || words[i].bare == "pushd"))
      if (auto change = folder_change(line, words, i, elsewhere)) changes.push_back(std::move(*change));
  if (!changes.empty() && runs_out_of_order(line, words))
    return {FolderChange{0, std::nullopt, changes.front().shown}};
  return changes;
}

}  // namespace pelko::guard
