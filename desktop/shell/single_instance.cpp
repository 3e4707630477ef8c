/*
 * Keeps a session to one instance through GApplication: the constructor registers the id, then
 * second() tells whether another process holds it. A second launch calls hand_over(), which
 * reaches the first one's on_activate() callback. release() gives the name up while the object
 * lives on.
 */
#include "desktop/shell/single_instance.hpp"

#include "core/base/error.hpp"

namespace pelko {

namespace {
void activated(GApplication*, gpointer self) {
  auto* callback = static_cast<std::function<void()>*>(self);
  // An activation that comes before on_activate() has set a callback does nothing.
  if (*callback) (*callback)();
}
}  // namespace

SingleInstance::SingleInstance(const std::string& id)
    : id_(id), app_(g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS)) {
  g_signal_connect(app_, "activate", G_CALLBACK(activated), &activate_);
  GError* error = nullptr;
  if (!g_application_register(app_, nullptr, &error)) {
    std::string message = error ? error->message : "?";
    g_clear_error(&error);
    // The destructor does not run when the constructor throws, so the reference is dropped here.
    g_object_unref(app_);
    throw Error("instance unique : " + message);
  }
}

SingleInstance::~SingleInstance() { g_object_unref(app_); }

bool SingleInstance::second() const { return g_application_get_is_remote(app_); }

void SingleInstance::hand_over() {
  g_application_activate(app_);
  // The activation is only queued on the bus; a process that ended now could take it along.
  flush();
}

void SingleInstance::flush() {
  if (GDBusConnection* bus = g_application_get_dbus_connection(app_))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void SingleInstance::release() {
  GDBusConnection* bus = g_application_get_dbus_connection(app_);
  if (!bus) return;  // no bus, no guard
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", id_.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  // A refusal is not an error of the caller's: the restart goes on all the same.
  if (reply) g_variant_unref(reply);
}

void SingleInstance::on_activate(std::function<void()> callback) { activate_ = std::move(callback); }

}  // namespace pelko
