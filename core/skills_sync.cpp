// Synchronisation of the skill store with the skills server.
#include "core/core.hpp"

namespace pelko {

async::awaitable<void> Core::watch_skills() const { co_return; }

async::awaitable<void> Core::sync_skills_soon() const { co_return; }

}  // namespace pelko
