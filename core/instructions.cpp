#include "core/instructions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/project_files.hpp"

namespace pelko::instructions {
namespace fs = std::filesystem;

namespace {

// Imports below a file the CLI reads itself, at most.
constexpr std::size_t kMaxDepth = 4;

// What an import may name, as the CLI has it: a file of one of these extensions, or of none.
constexpr std::string_view kTextExtensions[] = {
    ".md", ".txt", ".text", ".json", ".yaml", ".yml", ".toml", ".xml", ".csv", ".html", ".htm",
    ".css", ".scss", ".sass", ".less", ".js", ".ts", ".tsx", ".jsx", ".mjs", ".cjs", ".mts", ".cts",
    ".py", ".pyi", ".pyw", ".rb", ".erb", ".rake", ".go", ".rs", ".java", ".kt", ".kts", ".scala",
    ".c", ".cpp", ".cc", ".cxx", ".h", ".hpp", ".hxx", ".cs", ".swift", ".sh", ".bash", ".zsh",
    ".fish", ".ps1", ".bat", ".cmd", ".env", ".ini", ".cfg", ".conf", ".config", ".properties",
    ".sql", ".graphql", ".gql", ".proto", ".vue", ".svelte", ".astro", ".ejs", ".hbs", ".pug",
    ".jade", ".php", ".pl", ".pm", ".lua", ".r", ".dart", ".ex", ".exs", ".erl", ".hrl", ".clj",
    ".cljs", ".cljc", ".edn", ".hs", ".lhs", ".elm", ".ml", ".mli", ".f", ".f90", ".f95", ".for",
    ".cmake", ".make", ".makefile", ".gradle", ".sbt", ".rst", ".adoc", ".asciidoc", ".org", ".tex",
    ".latex", ".lock", ".log", ".diff", ".patch",
};

bool text_file(const fs::path& path) {
  std::string extension = ascii_lower(path.extension().string());
  return extension.empty() || std::find(std::begin(kTextExtensions), std::end(kTextExtensions),
                                        extension) != std::end(kTextExtensions);
}

bool blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A fence line: at most three blanks, then three or more backticks or tildes. No mark: none.
struct Fence {
  char mark = 0;
  std::size_t run = 0;
};

Fence fence(std::string_view line) {
  std::size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos || at > 3) return {};
  char mark = line[at];
  if (mark != '`' && mark != '~') return {};
  std::size_t run = std::min(line.find_first_not_of(mark, at), line.size()) - at;
  if (run < 3) return {};
  // A backtick in the info string makes it a code span, not a fence.
  if (mark == '`' && line.find('`', at + run) != std::string_view::npos) return {};
  return {mark, run};
}

bool closes(std::string_view line, Fence open) {
  Fence f = fence(line);
  if (f.mark != open.mark || f.run < open.run) return false;
  std::size_t end = line.find_first_not_of(' ') + f.run;
  return line.find_first_not_of(" \t", end) == std::string_view::npos;
}

// A list item's first line: at most three blanks, then "-", "*", "+" or a number with "." or
// ")", then a blank.
bool list_item(std::string_view line) {
  std::size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos || at > 3) return false;
  std::size_t end = at;
  if (line[at] == '-' || line[at] == '*' || line[at] == '+') {
    end = at + 1;
  } else {
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == at || end == line.size() || (line[end] != '.' && line[end] != ')')) return false;
    ++end;
  }
  return end == line.size() || line[end] == ' ' || line[end] == '\t';
}

// The path an "@" at `at` names, "\ " kept as written; `at` ends after it.
std::string_view token(std::string_view line, std::size_t& at) {
  std::size_t start = at;
  while (at < line.size() && !blank_char(line[at])) {
    if (line[at] == '\\') {
      if (at + 1 < line.size() && line[at + 1] == ' ') {
        at += 2;
        continue;
      }
      break;
    }
    ++at;
  }
  return line.substr(start, at - start);
}

// What the CLI takes for a path: "./", "~/" or "/" then more, or a letter, a digit, ".", "_" or
// "-" first (a mail address or a mention in brackets is none).
std::optional<std::string> import_path(std::string_view raw) {
  raw = raw.substr(0, raw.find('#'));
  std::string path;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == ' ') ++i;
    path += raw[i];
  }
  if (path.empty()) return std::nullopt;
  if (path.starts_with("./") || path.starts_with("~/") || (path.starts_with('/') && path != "/"))
    return path;
  char first = path.front();
  bool plain = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
               (first >= '0' && first <= '9') || first == '.' || first == '_' || first == '-';
  return plain ? std::optional(path) : std::nullopt;
}

// Scans a block of text lines (a paragraph, a list item, a table); `comment` carries an HTML
// comment over blocks.
void scan_block(std::string_view text, bool& comment, std::vector<std::string>& found) {
  bool start = true;  // a token may begin here
  for (std::size_t at = 0; at < text.size();) {
    if (comment) {
      std::size_t end = text.find("-->", at);
      if (end == std::string_view::npos) return;
      comment = false;
      at = end + 3;
      start = true;
      continue;
    }
    if (text.substr(at, 4) == "<!--") {
      comment = true;
      at += 4;
      continue;
    }
    char c = text[at];
    if (c == '`') {
      std::size_t run = text.find_first_not_of('`', at);
      if (run == std::string_view::npos) return;
      std::string_view ticks = text.substr(at, run - at);
      // The span ends at the next run of as many backticks; without one they are plain text.
      std::size_t close = run;
      while ((close = text.find(ticks, close)) != std::string_view::npos &&
             close + ticks.size() < text.size() && text[close + ticks.size()] == '`')
        close = text.find_first_not_of('`', close);
      at = close == std::string_view::npos ? run : close + ticks.size();
      start = close != std::string_view::npos;
      continue;
    }
    if (c == '@' && start) {
      ++at;
      std::optional<std::string> path = import_path(token(text, at));
      if (path && std::find(found.begin(), found.end(), *path) == found.end())
        found.push_back(std::move(*path));
      start = false;
      continue;
    }
    start = blank_char(c);
    ++at;
  }
}

std::string shown(const fs::path& relative) { return utf8_lossy(relative.string()); }

// One gathering of a project's files.
class Gathering {
 public:
  Gathering(fs::path project, std::size_t budget)
      : project_(std::move(project)), left_(budget), budget_(budget) {}

  // A file the CLI reads itself.
  void root(const fs::path& relative, bool local) { file(relative, local, 0, nullptr); }

  // The ".md" files of a rules folder and of its folders, each folder once.
  void rules(const fs::path& folder) {
    std::optional<files::FoundPath> found = look(folder);
    if (!found || found->kind != S_IFDIR || !folders_.insert(found->key).second) return;
    std::vector<std::string> names;
    try {
      names = files::list_beneath(project_, folder).value_or(names);
    } catch (const std::exception&) {
      return;  // unlistable: no rules, as for a missing folder
    }
    for (const std::string& name : names) {
      fs::path entry = folder / name;
      std::optional<files::FoundPath> kind = look(entry);
      if (kind && kind->kind == S_IFDIR)
        rules(entry);
      else if (kind && kind->kind == S_IFREG && name.ends_with(".md"))
        root(entry, false);
    }
  }

  std::vector<Section> take() { return std::move(out_); }

 private:
  struct Link {
    fs::path path;
    files::FileKey key;
  };

  // What `relative` is; nullopt when missing or unreadable, or when it leads out of the
  // project (the link is then told).
  std::optional<files::FoundPath> look(const fs::path& relative) {
    try {
      return files::find_beneath(project_, relative);
    } catch (const files::NotBeneath&) {
      project_files::note_link(project_ / relative);
    } catch (const std::exception&) {
      // unreadable: as a missing one
    }
    return std::nullopt;
  }

  void tell(std::string line) { project_files::tell(project_, std::move(line)); }

  void file(const fs::path& relative, bool local, std::size_t depth, const fs::path* importer) {
    // Before it counts as named: a file left out this deep may still come on a shorter road.
    if (depth > kMaxDepth) {
      tell(fmt::format("Import ignoré dans {} : {} dépasse {} niveaux d'imports.",
                       shown(*importer), shown(relative), kMaxDepth));
      return;
    }
    if (!named_.insert(relative).second) {
      if (importer && on_chain([&](const Link& l) { return l.path == relative; }))
        loop(*importer, relative);
      return;
    }
    std::optional<files::FileRead> read = read_file(relative, importer);
    if (!read) return;
    const files::FileKey key = read->key;
    if (importer && on_chain([&](const Link& l) { return l.key == key; })) {
      loop(*importer, relative);
      return;
    }
    if (!given_.insert(key).second) return;  // given already, under another name
    std::optional<std::string> text = take_text(relative, read->bytes);
    if (!text) return;
    out_.push_back({relative, local, *text});
    chain_.push_back({relative, key});
    for (const std::string& written : imports(*text)) follow(written, relative, local, depth + 1);
    chain_.pop_back();
  }

  // The file, at most what the budget leaves and a byte; nullopt when it cannot be given (an
  // import that names nothing is told).
  std::optional<files::FileRead> read_file(const fs::path& relative, const fs::path* importer) {
    try {
      if (auto read = files::read_beneath(project_, relative, left_ + 1)) return read;
    } catch (const files::NotBeneath&) {
      project_files::note_link(project_ / relative);
      return std::nullopt;
    } catch (const std::exception&) {
      // unreadable (a folder, a device): as a missing file
    }
    if (importer)
      tell(fmt::format("Import ignoré dans {} : {} est introuvable.", shown(*importer),
                       shown(relative)));
    return std::nullopt;
  }

  void loop(const fs::path& importer, const fs::path& relative) {
    tell(fmt::format("Import en boucle ignoré dans {} : {}.", shown(importer), shown(relative)));
  }

  // What the budget leaves of a file's bytes, as text; nullopt when nothing is left.
  std::optional<std::string> take_text(const fs::path& relative, const std::string& bytes) {
    std::string kept = first_bytes(bytes, left_);
    if (!is_utf8(kept)) {
      tell(fmt::format("Instructions du projet ignorées : {} n'est pas en UTF-8.",
                       shown(relative)));
      return std::nullopt;
    }
    std::string text = trim_end(kept);
    if (kept.size() < bytes.size())
      tell(fmt::format("Instructions du projet coupées à {} Kio : les agents ne reçoivent {}{}.",
                       budget_ / 1024, text.empty() ? "pas " : "que le début de ",
                       shown(relative)));
    if (text.empty()) return std::nullopt;
    left_ -= kept.size();
    return text;
  }

  void follow(const std::string& written, const fs::path& importer, bool local,
              std::size_t depth) {
    if (!text_file(fs::path(written).filename())) return;  // no import for the CLI either
    std::optional<fs::path> target = resolve(written, importer);
    if (!target) {
      tell(fmt::format("Import ignoré dans {} : {} est hors du projet.", shown(importer),
                       utf8_lossy(written)));
      return;
    }
    file(*target, local, depth, &importer);
  }

  // The import's path from the project, resolved as the CLI resolves it (by its text, from the
  // importing file's folder); nullopt when it leaves the project ("~/" always does).
  std::optional<fs::path> resolve(const std::string& written, const fs::path& importer) const {
    if (written.starts_with("~/")) return std::nullopt;
    fs::path path(written);
    fs::path relative =
        path.is_absolute()
            ? path.lexically_normal().lexically_relative(project_.lexically_normal())
            : (importer.parent_path() / path).lexically_normal();
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative;
  }

  template <class Match>
  bool on_chain(Match match) const {
    return std::any_of(chain_.begin(), chain_.end(), match);
  }

  const fs::path project_;
  std::size_t left_;
  const std::size_t budget_;
  std::vector<Section> out_;
  std::set<fs::path> named_;          // paths taken, as named
  std::set<files::FileKey> given_;    // files given
  std::set<files::FileKey> folders_;  // rules folders listed
  std::vector<Link> chain_;           // the files importing the one being read
};

}  // namespace

std::vector<std::string> imports(std::string_view text) {
  std::vector<std::string> found;
  Fence open;  // of the fenced block we are in
  bool comment = false;
  bool in_list = false;  // where an indented block continues an item instead of holding code
  std::string block;     // the lines of the block being gathered
  bool code = false;     // it is an indented code block
  auto flush = [&] {
    if (!code) scan_block(block, comment, found);
    block.clear();
  };
  for (std::string_view line : lines_of(text)) {
    if (open.mark) {
      if (closes(line, open)) open = {};
      continue;
    }
    if (!comment && (open = fence(line)).mark) {
      flush();
      continue;
    }
    if (is_blank(line)) {
      flush();
      continue;
    }
    if (block.empty()) {
      bool indented = line.starts_with("    ") || line.starts_with('\t');
      code = indented && !in_list && !comment;
      if (list_item(line))
        in_list = true;
      else if (!indented)
        in_list = false;
    }
    block.append(line).push_back('\n');
  }
  flush();
  return found;
}

std::vector<Section> gather(const fs::path& project, std::size_t budget) {
  Gathering gathering(project, budget);
  gathering.root("CLAUDE.md", false);
  gathering.root(".claude/CLAUDE.md", false);
  gathering.rules(".claude/rules");
  gathering.root("CLAUDE.local.md", true);
  return gathering.take();
}

}  // namespace pelko::instructions
