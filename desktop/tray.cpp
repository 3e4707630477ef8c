/*
 * Describes the tray menu as data and maps its events to callbacks; main_spec and on_menu must
 * agree on the item ids.
 */
#include "desktop/tray.hpp"

namespace pelko::tray {

Spec main_spec(const AppContext& context) {
  Spec s;
  s.id = "main";
  s.title = "Pelko";
  s.tooltip = "Pelko";
  s.items = {{"open", "Ouvrir Pelko"}, {"quit", "Quitter Pelko"}};
  // Without pixels the icon stays unset.
  if (!context.icon.rgba.empty()) s.icon = context.icon;
  return s;
}

void on_menu(std::string_view item, const Actions& actions) {
  if (item == "open") actions.show_main();
  if (item == "quit") actions.exit(0);
}

void on_event(const Event& event, const Actions& actions) {
  if (event.kind == EventKind::click && event.button == Button::left) actions.show_main();
}

}  // namespace pelko::tray
