// Test support: git repositories for fixtures, and the outside tools that read them as a
// user's do: git, libgit2 (through pygit2) and cargo.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp.hpp"

namespace pelko::test {

// A repository of one commit, made in the shell's folder.
inline constexpr const char* kInitRepo =
    "git init -q -b main && echo a > f && git add f && git commit -qm init";

// `script` run by "sh" in `folder`, outside any sandbox; its standard output. A failure fails
// the test.
std::string git_sh(const std::filesystem::path& folder, const std::string& script);

// How far libgit2 gets with the repository of `folder`: a line each for "opened",
// "discovered" and "committed" (a new file, on HEAD).
std::string libgit2_reads(const std::filesystem::path& folder);

// The usual shell test of a checkout in `folder`: "main" when git's folder is the common one,
// else "linked".
std::string checkout_kind(const std::filesystem::path& folder);

// The cargo of the user's rustup toolchain (found through the user's own home, whatever HOME
// says), else the system's; nullopt when there is none.
std::optional<std::filesystem::path> user_cargo();

}  // namespace pelko::test
