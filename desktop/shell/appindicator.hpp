// The tray through the system's indicator library (StatusNotifierItem with a D-Bus menu),
// loaded when the tray is built so that the executable does not depend on it.
#pragma once

#include <memory>

#include "desktop/tray.hpp"

namespace pelko {

class AppIndicatorTray : public tray::Backend {
 public:
  AppIndicatorTray();
  ~AppIndicatorTray() override;  // the icon goes with it

  // Throws when the library cannot be loaded or the icon file cannot be written.
  void build(const tray::Spec& spec, std::function<void(const std::string& item)> on_menu,
             std::function<void(const tray::Event&)> on_event) override;

 private:
  struct Item;
  std::unique_ptr<Item> item_;
};

}  // namespace pelko
