// The two start-up pieces of the agents module that belong to the tool guard: the
// guard switch that `main` tests first, and the executable the guard hook runs.
#pragma once

#include <filesystem>
#include <optional>

namespace pelko::agents {

// With "--pelko-guard" as the first argument, runs the guard on the policy file that
// follows and returns its exit code (2 when no file follows); with "--pelko-scope", becomes
// the program that follows under that scope (scope::launch), returning only its failure's
// code; otherwise nullopt and the application starts. Must run before anything else of the
// application exists.
std::optional<int> run_guard_if_requested(int argc, char** argv);

// PELKO_GUARD_BIN when set (even empty), else the running executable (for `pelko-app`, the
// `pelko` beside it); throws when the system cannot tell.
std::filesystem::path guard_exe();
// The guard executable for a running one: `pelko` beside `pelko-app`, else itself.
std::filesystem::path guard_for(const std::filesystem::path& running);

}  // namespace pelko::agents
