/*
 * Splits the command line in one pass and then hands the folders it collected to the core. Folder
 * arguments are taken as they stand, so a failure shows only in add_folders.
 */
#include "desktop/startup.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/core.hpp"

namespace pelko {

StartArgs classify(const std::vector<std::string>& argv) {
  StartArgs out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--hidden") out.hidden = true;
    // The program name can set `hidden` but is never a folder.
    if (i == 0) continue;
    if (a == "--automation") out.automation = true;
    bool option = a.size() >= 2 && a.starts_with("--");
    if (!option) out.folders.push_back(a);
  }
  return out;
}

void add_folders(const Core& core, const std::vector<std::string>& folders, std::ostream& err) {
  for (const auto& folder : folders) {
    try {
      core.add_workspace(folder, "personal");
    } catch (const std::exception& e) {
      err << fmt::format("workspace {} : {}\n", utf8_lossy(folder), display(e));
    }
  }
}

}  // namespace pelko
