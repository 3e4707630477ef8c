// Handing work to the GTK thread (the thread of the default main context), from any thread.
#pragma once

#include <functional>
#include <memory>

#include <glib-object.h>

namespace pelko {

// Runs `fn` on the GTK thread, at once when called there, else at its next iteration.
void on_gtk(std::function<void()> fn);
// Always at a later iteration of the GTK thread.
void later_on_gtk(std::function<void()> fn);

// A reference to a GObject that any thread may hold; the last holder's release happens on
// the GTK thread, where the object's finalisation is safe.
template <class T>
std::shared_ptr<T> shared_ref(T* object) {
  g_object_ref(object);
  return std::shared_ptr<T>(object, [](T* o) { on_gtk([o] { g_object_unref(o); }); });
}

}  // namespace pelko
