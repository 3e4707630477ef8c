// Starting the application again in this process, as an installed update needs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelko {

// Replaces the process by `program` with `argv` (the program name first; empty: the path
// alone). Every descriptor above 2 is made close-on-exec first, so that the new image
// inherits no socket of this one (the RPC listener would keep its port). Returns only by
// throwing when the exec fails.
[[noreturn]] void restart(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace pelko
