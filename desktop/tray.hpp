// The tray icon and its two-item menu, and what its events do. The icon itself is shown by
// a backend (the system's indicator library, or a stand-in in tests).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context.hpp"

namespace pelko::tray {

struct Item {
  std::string id;
  std::string label;
};

struct Spec {
  std::string id;
  std::string title;
  std::string tooltip;
  std::vector<Item> items;  // in menu order
  std::optional<Icon> icon;
};

enum class Button { left, right, middle };
enum class EventKind { click, double_click, enter, move, leave };
struct Event {
  EventKind kind = EventKind::click;
  Button button = Button::left;
  bool pressed = false;
};

// What the tray may do to the application.
struct Actions {
  std::function<void()> show_main;
  std::function<void(int status)> exit;
};

// Shows the icon with its menu; throws when it cannot. The callbacks come on the window's
// event-loop thread.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void build(const Spec& spec, std::function<void(const std::string& item)> on_menu,
                     std::function<void(const Event&)> on_event) = 0;
};

// Id "main", "Pelko", the items "open" ("Ouvrir Pelko") and "quit" ("Quitter Pelko"), the
// default window icon.
Spec main_spec(const AppContext& context);

// "open" shows the window, "quit" ends the application with status 0; other ids do nothing.
void on_menu(std::string_view item, const Actions& actions);
// A click of the left button, pressed or released, shows the window; nothing else does.
void on_event(const Event& event, const Actions& actions);

}  // namespace pelko::tray
