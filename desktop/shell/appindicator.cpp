#include "desktop/shell/appindicator.hpp"

#include <dlfcn.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/base/error.hpp"
#include "desktop/context.hpp"

namespace pelko {

namespace {

constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
constexpr const char* kIconName = "pelko";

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

}  // namespace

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
    // Lives as long as the menu, which lives as long as the process.
    auto* action = new MenuAction{on_menu, item.id};
    g_signal_connect(entry, "activate", G_CALLBACK(activated), action);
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
}

}  // namespace pelko
