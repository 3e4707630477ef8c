/*
 * Queues closures on GLib's default main context, or runs them directly when the calling thread
 * already owns it.
 */
#include "desktop/shell/main_thread.hpp"

#include <glib.h>

namespace pelko {

namespace {

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void later_on_gtk(std::function<void()> fn) {
  // `destroy` frees the closure when its source is removed, whether it ran or not.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), destroy);
}

void on_gtk(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  later_on_gtk(std::move(fn));
}

}  // namespace pelko
