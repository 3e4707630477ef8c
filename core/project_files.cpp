#include "core/project_files.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace pelko::project_files {
namespace fs = std::filesystem;

namespace {

// The links met so far, for the whole process: readers run wherever a project file is needed
// (a session start, the window's requests, an opening), and the core tells the chat later.
struct Refused {
  std::mutex mutex;
  std::set<fs::path> met;
  std::vector<fs::path> waiting;  // met, not yet taken
};

Refused& refused() {
  static Refused r;
  return r;
}

void note(const fs::path& link) {
  Refused& r = refused();
  std::lock_guard lock(r.mutex);
  fs::path normal = link.lexically_normal();
  if (r.met.insert(normal).second) r.waiting.push_back(std::move(normal));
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
    note(link.link());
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
    note(link.link());
  } catch (const std::exception&) {
    // unlistable: no entries, as for a missing folder
  }
  return {};
}

std::vector<std::string> take_refusals(const fs::path& project) {
  Refused& r = refused();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> lines;
  std::vector<fs::path> elsewhere;
  for (fs::path& link : r.waiting) {
    if (std::optional<fs::path> relative = inside(link, project))
      lines.push_back(fmt::format("Lien symbolique ignoré dans le projet : {}.",
                                  utf8_lossy(relative->string())));
    else
      elsewhere.push_back(std::move(link));
  }
  r.waiting = std::move(elsewhere);
  return lines;
}

}  // namespace pelko::project_files
