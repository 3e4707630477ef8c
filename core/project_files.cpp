#include "core/project_files.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace pelko::project_files {
namespace fs = std::filesystem;

namespace {

// A link met (its whole path, no line), or a line told to the project at `where`.
struct Told {
  fs::path where;
  std::string line;
  auto operator<=>(const Told&) const = default;
};

// What was met or told so far, for the whole process: readers run wherever a project file is
// needed (a session start, the window's requests, an opening), and the core tells the chat
// later.
struct Refused {
  std::mutex mutex;
  std::set<Told> met;
  std::vector<Told> waiting;  // met, not yet taken
};

Refused& refused() {
  static Refused r;
  return r;
}

void keep(Told told) {
  Refused& r = refused();
  std::lock_guard lock(r.mutex);
  told.where = told.where.lexically_normal();
  if (r.met.insert(told).second) r.waiting.push_back(std::move(told));
}

// The path of `link` from `project`, when it lies inside it.
std::optional<fs::path> inside(const fs::path& link, const fs::path& project) {
  fs::path relative = link.lexically_relative(project.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative;
}

}  // namespace

std::optional<std::string> read(const fs::path& folder, const fs::path& relative,
                                std::size_t limit) {
  try {
    return files::read_regular(folder, relative, limit);
  } catch (const files::LinkFound& link) {
    note_link(link.link());
    return std::nullopt;
  }
}

std::optional<std::string> read_text(const fs::path& folder, const fs::path& relative) {
  try {
    std::optional<std::string> text = read(folder, relative);
    if (text && is_utf8(*text)) return text;
  } catch (const std::exception&) {
    // unreadable: nothing, as for a missing file
  }
  return std::nullopt;
}

std::vector<std::string> entries(const fs::path& folder, const fs::path& relative) {
  try {
    return files::list_real_dir(folder, relative).value_or(std::vector<std::string>{});
  } catch (const files::LinkFound& link) {
    note_link(link.link());
  } catch (const std::exception&) {
    // unlistable: no entries, as for a missing folder
  }
  return {};
}

void note_link(const fs::path& link) { keep({link, {}}); }

void tell(const fs::path& project, std::string line) { keep({project, std::move(line)}); }

std::vector<std::string> take_refusals(const fs::path& project) {
  Refused& r = refused();
  std::lock_guard lock(r.mutex);
  const fs::path normal = project.lexically_normal();
  std::vector<std::string> lines;
  std::vector<Told> elsewhere;
  for (Told& told : r.waiting) {
    if (!told.line.empty()) {
      if (told.where == normal)
        lines.push_back(std::move(told.line));
      else
        elsewhere.push_back(std::move(told));
    } else if (std::optional<fs::path> relative = inside(told.where, project)) {
      lines.push_back(fmt::format("Lien symbolique ignoré dans le projet : {}.",
                                  utf8_lossy(relative->string())));
    } else {
      elsewhere.push_back(std::move(told));
    }
  }
  r.waiting = std::move(elsewhere);
  return lines;
}

}  // namespace pelko::project_files
