// The window's road to a PC's RPC methods: this PC through the window's own trusted session,
// whose notifications reach the page as "pelko://notice".
#pragma once

#include <string>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "desktop/commands.hpp"

namespace pelko {

inline constexpr const char* kNoticeEvent = "pelko://notice";

// Emits "pelko://notice" {space, text}; nothing is kept for a page that does not listen.
void emit_notice(const AppHandle& app, const std::string& space, const std::string& text);

// Emits each text of the channel, in order, as a notice of the space "local"; ends when the
// channel closes.
async::awaitable<void> forward_notices(AppHandle app, async::Channel<std::string> notices);

// One method on this PC through the window's session (made by the first call), the lock held
// across the whole method. Fails with the error reply's message ("erreur" when it is not a
// text) or the reader's text for a reply that is not JSON.
async::awaitable<OrderedJson> local_rpc(AppState& state, const AppHandle& app,
                                        const std::string& method, const Json& params);

// The result of a reply text (null when it has none); throws as local_rpc.
OrderedJson reply_result(const std::string& reply);

}  // namespace pelko
