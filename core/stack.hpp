// The technical stacks of a project, told by well-known marker files at its root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelko::memory {

// Stack names ("go", "c", "rust", "web", "python", "android", "embedded", "kicad", "sql",
// "backend", "data"), each at most once, in that order. Looks only at the root, opens no
// file and never fails: whatever cannot be examined counts as absent.
std::vector<std::string> detect_stack(const std::filesystem::path& project);

}  // namespace pelko::memory
