/*
 * Writes a session's prompt and tool configuration to disk and ties them to one owning object: a
 * write first empties the member's folder, moves hand the paths on, and the last owner's
 * destructor deletes the files.
 */
#include "core/agents_files.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/ids.hpp"
#include "core/guard_policy.hpp"

namespace pelko::agents {
namespace fs = std::filesystem;

namespace {

// What a crash left behind: the files of a session whose process is gone.
void clear_folder(const fs::path& folder) {
  std::error_code ec;
  // An entry that cannot be removed does not end the loop, since the increment resets `ec`.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    fs::remove_all(it->path(), ec);
}

}  // namespace

SessionFiles SessionFiles::write(const fs::path& project, std::string_view agent_id,
                                 std::string_view prompt, std::string_view mcp_config) {
  SessionFiles files;
  with_context(fmt::format("impossible d'écrire les fichiers de session de {}", agent_id), [&] {
    fs::path folder = make_guard_member_dir(project, agent_id);
    clear_folder(folder);
    std::string stem = random_hex(8);
    // Each path is stored before its write, so that if the second write throws, unwinding `files`
    // deletes the first file.
    files.prompt_ = folder / (stem + "-prompt.md");
    files::write_atomic(files.prompt_, prompt, 0600);
    files.mcp_config_ = folder / (stem + "-mcp.json");
    files::write_atomic(files.mcp_config_, mcp_config, 0600);
  });
  return files;
}

// The source must end up empty, or its destructor would delete files that now belong to this
// object.
SessionFiles::SessionFiles(SessionFiles&& other) noexcept
    : prompt_(std::exchange(other.prompt_, {})),
      mcp_config_(std::exchange(other.mcp_config_, {})) {}

SessionFiles& SessionFiles::operator=(SessionFiles&& other) noexcept {
  // On self-assignment, `remove` would delete the very files being kept.
  if (this != &other) {
    remove();
    prompt_ = std::exchange(other.prompt_, {});
    mcp_config_ = std::exchange(other.mcp_config_, {});
  }
  return *this;
}

SessionFiles::~SessionFiles() { remove(); }

void SessionFiles::remove() noexcept {
  std::error_code ec;
  for (fs::path* p : {&prompt_, &mcp_config_}) {
    if (!p->empty()) fs::remove(*p, ec);
    // Cleared even when the removal failed, so a later call has nothing to do.
    p->clear();
  }
}

}  // namespace pelko::agents
