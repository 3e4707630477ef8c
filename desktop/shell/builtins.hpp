// The window shell's own operations that the page may call ("plugin:" names): listening to
// events, setting the window title and the open-file dialog.
#pragma once

#include "desktop/bridge.hpp"
#include "desktop/gate.hpp"

namespace pelko {

class Shell;

void register_builtins(Shell& shell, CommandTable& table, bridge::Listeners& listeners);

}  // namespace pelko
