// Test support: a stand-in StatusNotifierWatcher on a test bus (what a desktop's tray host
// offers), which records the tray items that register and reaches their D-Bus menus.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace pelko::test {

struct MenuEntry {
  int id = 0;
  std::string label;
};

class StatusNotifierWatcher {
 public:
  // Owns "org.kde.StatusNotifierWatcher" on the bus once constructed.
  explicit StatusNotifierWatcher(const std::string& bus);
  ~StatusNotifierWatcher();

  // The registered item as (bus name, object path), once one has registered.
  std::optional<std::pair<std::string, std::string>> item();
  // A text property of the item (org.kde.StatusNotifierItem).
  std::string item_property(const std::string& name);
  // The top level of the item's menu.
  std::vector<MenuEntry> menu();
  // What a host does on a click of a menu entry.
  void click(int id);
  // What a host does on a middle click of the icon.
  void secondary_activate();

  // Called on the watcher's own thread.
  void registered(const std::string& sender, const std::string& service);

 private:
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> item_;
};

}  // namespace pelko::test
