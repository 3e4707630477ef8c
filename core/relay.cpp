// The link of this PC to the relay server.
#include "core/core.hpp"

namespace pelko {

async::awaitable<void> Core::serve_relay() const { co_return; }

}  // namespace pelko
