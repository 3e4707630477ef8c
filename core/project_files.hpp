// The files a project carries (its ".pelko" and ".claude" folders), read only as regular files
// inside it and never through a symbolic link: a cloned repository cannot make Pelko read the
// user's own files into an agent's prompt or the window. A link counts as missing, and the
// chat is told of it once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::project_files {

// The file `relative` below `folder` (the project or a folder of it), as files::read_regular
// reads it, at most `limit` bytes. nullopt when it is missing or when a link is on the way;
// the link is then kept for take_refusals. Every other failure throws.
std::optional<std::string> read(const std::filesystem::path& folder,
                                const std::filesystem::path& relative,
                                std::size_t limit = std::string::npos);

// read() as UTF-8 text; nullopt as well when it cannot be read or is not UTF-8. Never fails.
std::optional<std::string> read_text(const std::filesystem::path& folder,
                                     const std::filesystem::path& relative);

// The names in the folder `relative` below `folder`, in ascending byte order, as
// files::list_real_dir gives them (entries are not followed: reading one goes through read).
// Empty when the folder is missing, cannot be listed or is reached through a link (kept for
// take_refusals). Never fails.
std::vector<std::string> entries(const std::filesystem::path& folder,
                                 const std::filesystem::path& relative);

// Keeps a link met inside a project (its whole path) for take_refusals, as read() does.
void note_link(const std::filesystem::path& link);
// Keeps a chat line for `project`, for take_refusals.
void tell(const std::filesystem::path& project, std::string line);

// The chat lines for `project` that no call has taken yet, oldest first: those told, and for
// each link met inside it "Lien symbolique ignoré dans le projet : {path from the project}."
// Each line is told once for the life of the process, however often it comes.
std::vector<std::string> take_refusals(const std::filesystem::path& project);

}  // namespace pelko::project_files
