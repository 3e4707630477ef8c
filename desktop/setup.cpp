/*
 * Connects the tray to the window's actions, then applies a hidden start and launches the
 * background tasks, in that order.
 */
#include "desktop/setup.hpp"

namespace pelko {

void run_setup_hook(tray::Backend& tray, const AppContext& context, const WindowActions& window,
                    bool hidden, const std::function<void()>& start_tasks) {
  tray::Actions actions{window.show_main, window.exit};
  // A throw here leaves start_tasks uncalled.
  tray.build(
      tray::main_spec(context), [actions](const std::string& item) { tray::on_menu(item, actions); },
      [actions](const tray::Event& e) { tray::on_event(e, actions); });
  if (hidden) window.hide_main();
  start_tasks();
}

}  // namespace pelko
