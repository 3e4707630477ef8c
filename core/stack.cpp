/*
 * Tells a project's stacks by testing a fixed table of marker names and file extensions against
 * its root folder. detect_stack walks the table from top to bottom and keeps the stack of each row
 * that row_matches accepts, so the table's order is the order of the result. Exact names come
 * first, at one stat each; the folder is listed only when no name was found and the row has
 * extensions. Nothing is kept between calls.
 */
#include "core/stack.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <string_view>

namespace pelko::memory {
namespace {

// Unused slots stay empty.
struct Row {
  const char* stack;
  std::array<std::string_view, 5> names;
  std::array<std::string_view, 2> extensions;
};

constexpr Row kRows[] = {
    {"go", {"go.mod"}, {}},
    {"c", {"CMakeLists.txt", "Makefile", "meson.build"}, {}},
    {"rust", {"Cargo.toml"}, {}},
    {"web", {"package.json"}, {}},
    {"python", {"pyproject.toml", "requirements.txt", "setup.py"}, {}},
    {"android", {"build.gradle.kts", "build.gradle", "settings.gradle.kts"}, {}},
    {"embedded", {"platformio.ini", "FreeRTOSConfig.h", "prj.conf", "west.yml", "sdkconfig"},
     {"ioc"}},
    {"kicad", {}, {"kicad_pro", "kicad_sch"}},
    {"sql", {"migrations", "schema.sql", "prisma", "alembic.ini"}, {}},
    {"backend", {"docker-compose.yml", "compose.yml", "openapi.yaml", "openapi.json"}, {}},
    {"data", {"dvc.yaml", "notebooks"}, {"ipynb"}},
};

// Follows links: a link to nothing is no marker.
bool status_readable(const std::filesystem::path& p) {
  // Success says only that the path exists, so "migrations" or "notebooks" counts as a folder or
  // as a file.
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The part after the last period; none when there is no period or only a leading one.
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool has_extension(std::string_view name, const std::array<std::string_view, 2>& wanted) {
  std::string_view ext = extension(name);
  // Unused slots of `wanted` are empty too: without this exit, "README" would match the free slot
  // beside "ioc".
  if (ext.empty()) return false;
  for (std::string_view w : wanted)
    if (ext == w) return true;
  return false;
}

// One listing of the root, stopped at the first entry with a wanted extension.
bool any_entry_with(const std::filesystem::path& project,
                    const std::array<std::string_view, 2>& wanted) {
  DIR* dir = ::opendir(project.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    if (has_extension(e->d_name, wanted)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool row_matches(const std::filesystem::path& project, const Row& row) {
  for (std::string_view name : row.names)
    if (!name.empty() && status_readable(project / name)) return true;
  // Slot 0 alone tells whether a row has extensions, so they must be filled from the front.
  return !row.extensions[0].empty() && any_entry_with(project, row.extensions);
}

}  // namespace

std::vector<std::string> detect_stack(const std::filesystem::path& project) {
  std::vector<std::string> out;
  // Rows don't exclude each other: Cargo.toml beside package.json gives "rust", then "web".
  for (const Row& row : kRows)
    if (row_matches(project, row)) out.emplace_back(row.stack);
  return out;
}

}  // namespace pelko::memory
