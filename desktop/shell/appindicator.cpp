#include "desktop/shell/appindicator.hpp"

#include <dlfcn.h>

#include <cstdio>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/base/error.hpp"
#include "desktop/context.hpp"

namespace pelko {

namespace {

constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
constexpr const char* kIconName = "pelko";
// A desktop's tray host, on the session bus.
constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostPath = "/StatusNotifierWatcher";
// Long enough for a working indicator to have reached the host by itself.
constexpr guint kHostAnswerMs = 3'000;

struct Api {
  decltype(&app_indicator_new_with_path) create;
  decltype(&app_indicator_set_status) set_status;
  decltype(&app_indicator_set_menu) set_menu;
  decltype(&app_indicator_set_title) set_title;
  decltype(&app_indicator_set_secondary_activate_target) set_secondary_target;
};

template <class F>
void resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  if (!out) throw Error(fmt::format("{} : symbole {} absent", kLibrary, name));
}

const Api& api() {
  static const Api loaded = [] {
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library)
      throw Error("impossible de charger la zone de notification", Error(dlerror()));
    Api a{};
    resolve(library, "app_indicator_new_with_path", a.create);
    resolve(library, "app_indicator_set_status", a.set_status);
    resolve(library, "app_indicator_set_menu", a.set_menu);
    resolve(library, "app_indicator_set_title", a.set_title);
    resolve(library, "app_indicator_set_secondary_activate_target", a.set_secondary_target);
    return a;
  }();
  return loaded;
}

// The indicator names its icon by file: the default window icon, written to the cache.
std::string write_icon(const Icon& icon) {
  std::string folder = std::string(g_get_user_cache_dir()) + "/" + kAppId + "/tray";
  g_mkdir_with_parents(folder.c_str(), 0700);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               icon.width, icon.height, icon.width * 4, nullptr,
                                               nullptr);
  GError* error = nullptr;
  std::string file = folder + "/" + kIconName + ".png";
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    Error e("impossible d'écrire l'icône " + file, Error(error ? error->message : "?"));
    g_clear_error(&error);
    throw e;
  }
  return folder;
}

struct MenuAction {
  std::function<void(const std::string&)> on_menu;
  std::string id;
};

void activated(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<MenuAction*>(data);
  action->on_menu(action->id);
}

// An action goes with its menu entry.
void forget_action(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }

// Where the library puts the item: its id with every byte but a letter or digit as "_".
std::string item_path(const std::string& id) {
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

bool reached_host(AppIndicator* indicator) {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected;
}

void item_registered(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply) g_variant_unref(reply);
  if (error) {
    std::fprintf(stderr, "zone de notification : %s\n", error->message);
    g_error_free(error);
  }
}

}  // namespace

// The indicator, and a watch that a tray host gets it.
//
// The library looks the tray host up and asks for its own bus connection as two separate
// requests. When the host's answer comes back first, it has no connection to reach the host
// with and never asks again ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)'
// failed"), though its item is on the bus by then. A busy start gives that order now and then:
// an indicator that has not reached a host a while after the host is seen is registered with
// the host here, as the library would have done.
struct AppIndicatorTray::Item {
  AppIndicator* indicator;
  std::string path;
  GDBusConnection* bus = nullptr;  // while a host is there
  guint watch = 0;
  guint check = 0;

  Item(AppIndicator* indicator, std::string path);
  ~Item();
  void host_came(GDBusConnection* connection);
  void host_went();
  void register_unless_reached();
};

AppIndicatorTray::Item::Item(AppIndicator* i, std::string p)
    : indicator(i), path(std::move(p)) {
  auto came = [](GDBusConnection* connection, const char*, const char*, gpointer self) {
    static_cast<Item*>(self)->host_came(connection);
  };
  auto went = [](GDBusConnection*, const char*, gpointer self) {
    static_cast<Item*>(self)->host_went();
  };
  watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kHostName, G_BUS_NAME_WATCHER_FLAGS_NONE, came,
                           went, this, nullptr);
}

AppIndicatorTray::Item::~Item() {
  host_went();
  g_bus_unwatch_name(watch);
  g_object_unref(indicator);  // and its menu with it
}

void AppIndicatorTray::Item::host_came(GDBusConnection* connection) {
  host_went();
  bus = G_DBUS_CONNECTION(g_object_ref(connection));
  auto due = [](gpointer self) -> gboolean {
    static_cast<Item*>(self)->register_unless_reached();
    return G_SOURCE_REMOVE;
  };
  check = g_timeout_add(kHostAnswerMs, due, this);
}

void AppIndicatorTray::Item::host_went() {
  if (check) g_source_remove(check);
  check = 0;
  if (bus) g_object_unref(bus);
  bus = nullptr;
}

void AppIndicatorTray::Item::register_unless_reached() {
  check = 0;
  if (reached_host(indicator)) return;
  g_dbus_connection_call(bus, kHostName, kHostPath, kHostName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, item_registered, nullptr);
}

AppIndicatorTray::AppIndicatorTray() = default;
AppIndicatorTray::~AppIndicatorTray() = default;

void AppIndicatorTray::build(const tray::Spec& spec,
                             std::function<void(const std::string& item)> on_menu,
                             std::function<void(const tray::Event&)>) {
  const Api& a = api();
  std::string theme = spec.icon ? write_icon(*spec.icon) : std::string();
  // Without a tray host the library falls back to a status icon, and its search for this
  // folder in the icon theme's search path reads past the end of that list when the folder
  // is not there: it is put there first.
  if (!theme.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = nullptr;
  for (const auto& item : spec.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    auto* action = new MenuAction{on_menu, item.id};
    g_signal_connect_data(entry, "activate", G_CALLBACK(activated), action, forget_action,
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
    if (item.id == "open") open = entry;
  }
  AppIndicator* indicator =
      a.create(spec.id.c_str(), spec.icon ? kIconName : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
               theme.empty() ? nullptr : theme.c_str());
  // The indicator protocol has no tooltip; hosts show the title.
  a.set_title(indicator, spec.title.c_str());
  a.set_menu(indicator, GTK_MENU(menu));
  // Hosts keep the left click for the menu; a middle click opens the window.
  if (open) a.set_secondary_target(indicator, open);
  a.set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  item_ = std::make_unique<Item>(indicator, item_path(spec.id));
}

}  // namespace pelko
