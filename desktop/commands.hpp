// The application's window commands and the shell state they share.
#pragma once

#include "core/core.hpp"
#include "desktop/gate.hpp"

namespace pelko {

// What every window command is handed. The commands' own state (pending update, the
// window's session, the remote PCs) joins the core here as they are built.
struct AppState {
  Core core;
};

// Fills the table of window commands; until they exist every name is "not found".
void register_commands(CommandTable& table, AppState& state);

}  // namespace pelko
