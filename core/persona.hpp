// The system prompt a team member's agent session starts with: who it is, how the app
// works around it, its role and the workspace rules that bind it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/workspace.hpp"

namespace pelko::persona {

// The most of the project's instruction files (CLAUDE.md and the rest) that the prompt
// carries, in bytes.
inline constexpr std::size_t kProjectInstructionsBytes = 64 * 1024;

// The whole text appended to the CLI's own system prompt: the project manager's head for
// the member "chef" (exact id), the expert head for everyone else, the project's instruction
// files (instructions::gather, kProjectInstructionsBytes in all), then the rules. Built
// afresh from the records and files at each session start; it does not depend on the
// session's page or read-only mode, which act through the guard alone. Never fails: an
// unreadable file contributes nothing.
std::string system_prompt(const Workspace& workspace, const Agent& agent, std::string_view language,
                          const std::filesystem::path& skills_dir);

// The project manager's head: role prompt in the user's language, the harness, the other
// members, the detected stack, the skill catalog and the project memory.
std::string chef_role(const Workspace& workspace, const Agent& agent, std::string_view language,
                      const std::filesystem::path& skills_dir);

// An expert's head: who it is, how a ticket ends, and the role prompts of its skills.
std::string expert_role(const Workspace& workspace, const Agent& agent,
                        const std::filesystem::path& skills_dir);

}  // namespace pelko::persona
