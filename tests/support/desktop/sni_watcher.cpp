/*
 * Plays the tray's watcher on a bus and then acts as the host that uses the registered item.
 * Registrations arrive on a thread that runs a private main loop, and the latest one is kept in
 * item_ under a mutex. The tests' side reads item_ and makes blocking calls to the item or its
 * menu on the same connection. An item has to register before its properties or menu can be
 * reached, so callers wait for item() first.
 */
#include "support/desktop/sni_watcher.hpp"

#include <gio/gio.h>

#include <stdexcept>


namespace pelko::test {

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void on_call(GDBusConnection* c, const char* sender, const char* path, const char* iface,
             const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    // "&s" borrows the text from `params`, so it is valid only during this call; registered()
    // takes it as std::string.
    g_variant_get(params, "(&s)", &service);
    // The item is recorded before the signal goes out, so whoever reacts to the signal already
    // finds it in item().
    static_cast<StatusNotifierWatcher*>(self)->registered(sender, service);
    g_dbus_connection_emit_signal(c, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  // Both methods end here, a host's registration with no other effect. The caller waits for this
  // reply, and it also consumes the invocation.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GError**, gpointer) {
  // Answering yes from the start lets a tray library find a host without one having to register.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// Makes a blocking call of at most ten seconds and turns a failure into an exception that names
// the method. A floating `params` is consumed, and the caller must unref the reply. With a
// `reply_type`, a reply of another shape is a failure too; null accepts whatever comes.
GVariant* call(GDBusConnection* c, const std::string& bus_name, const std::string& path,
               const char* iface, const char* method, GVariant* params, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, bus_name.c_str(), path.c_str(), iface, method,
                                                params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    // The text is copied first because freeing the error frees it.
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(method) + ": " + message);
  }
  return reply;
}

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher(const std::string& bus) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers an object's calls to the context that is thread-default when the object is
  // registered. Without this push they would go to the constructing thread's context, which loop_
  // does not run.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      bus.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) throw std::runtime_error(std::string("test bus: ") + error->message);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The null slot is the property setter, not needed as the properties are declared read-only.
  static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                    &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  // The name is requested after the object is in place, so a client that sees the name appear can
  // call it at once.
  GVariant* owned = call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "RequestName",
                         g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), "(u)");
  g_variant_unref(owned);
  // Pushing a context also acquires it, so this thread has to let go before thread_ can take it
  // over.
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  g_main_loop_quit(loop_);
  // The thread uses loop_ and context_ until its loop returns, so they may be released only after
  // the join.
  thread_.join();
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void StatusNotifierWatcher::registered(const std::string& sender, const std::string& service) {
  // This runs on thread_ while a test may be in item(). With sender ":1.7", service "/Tray" gives
  // (":1.7", "/Tray"), while service "org.example.Tray" gives ("org.example.Tray",
  // "/StatusNotifierItem").
  std::lock_guard lock(mutex_);
  // Items name themselves by object path (the sender is their bus name) or by bus name.
  if (service.starts_with("/")) item_ = std::pair(sender, service);
  else item_ = std::pair(service, std::string("/StatusNotifierItem"));
}

std::optional<std::pair<std::string, std::string>> StatusNotifierWatcher::item() {
  std::lock_guard lock(mutex_);
  return item_;
}

std::string StatusNotifierWatcher::item_property(const std::string& name) {
  auto it = item();
  if (!it) throw std::runtime_error("no tray item registered");
  GVariant* reply = call(connection_, it->first, it->second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Strings and object paths are returned bare, which menu() and click() need to use "Menu" as a
  // path. Other types come in GVariant's text form, a boolean as "true".
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(value, nullptr)
                        : g_variant_print(value, FALSE);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::vector<MenuEntry> StatusNotifierWatcher::menu() {
  auto it = item();
  // This throws when nothing has registered, so `it` holds a value wherever it is dereferenced
  // below.
  std::string path = item_property("Menu");
  const char* props[] = {"label", nullptr};
  // Parent 0 is the menu's root and depth -1 asks for all levels, though only the first is read.
  // The reply is a revision number followed by the root as (id, properties, children).
  GVariant* reply = call(connection_, it->first, path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, props), "(u(ia{sv}av))");
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant and has to be unboxed before its (id, properties,
    // children) can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props_dict = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props_dict, nullptr);
    const char* label = nullptr;
    // An entry without a label, such as a separator, keeps an empty one. The borrowed text is
    // copied before the dictionary is released.
    if (g_variant_lookup(props_dict, "label", "&s", &label)) entry.label = label;
    out.push_back(entry);
    g_variant_unref(props_dict);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

void StatusNotifierWatcher::click(int id) {
  auto it = item();
  std::string path = item_property("Menu");
  // The arguments are the entry's id, the event, its data and a timestamp; the last two are plain
  // zeros here.
  GVariant* reply = call(connection_, it->first, path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  g_variant_unref(reply);
}

void StatusNotifierWatcher::secondary_activate() {
  auto it = item();
  // This goes to the item's own object, not to its menu, with 0, 0 as the position of the click.
  GVariant* reply = call(connection_, it->first, it->second, "org.kde.StatusNotifierItem",
                         "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  g_variant_unref(reply);
}

}  // namespace pelko::test
