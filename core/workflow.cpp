// The ticket steps the session pump triggers. The ticket workflow is not served yet, so a
// finished turn changes no ticket.
#include "core/core.hpp"

namespace pelko {

async::awaitable<void> Core::finish_task(std::string, std::string, std::string,
                                         std::optional<std::string>) const {
  co_return;
}

async::awaitable<void> Core::fail_if_open(std::string, std::string, std::string) const {
  co_return;
}

}  // namespace pelko
