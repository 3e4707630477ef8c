// Starting the application again in this process, as an installed update needs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelko {

// Replaces the process by the small `pelko` beside `self` (the running window application)
// with `argv` (the program name first); returns only by throwing when that fails.
[[noreturn]] void restart(const std::filesystem::path& self, const std::vector<std::string>& argv);

}  // namespace pelko
