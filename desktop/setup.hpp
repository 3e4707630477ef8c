// The set-up hook: run once on the window's event-loop thread after the window exists.
#pragma once

#include <functional>

#include "desktop/context.hpp"
#include "desktop/tray.hpp"

namespace pelko {

struct WindowActions {
  std::function<void()> show_main;
  std::function<void()> hide_main;
  std::function<void(int status)> exit;
};

// Builds the tray (its failure is the hook's error, thrown), hides the window for
// "--hidden", then starts the background tasks.
void run_setup_hook(tray::Backend& tray, const AppContext& context, const WindowActions& window,
                    bool hidden, const std::function<void()>& start_tasks);

}  // namespace pelko
