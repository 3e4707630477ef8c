/*
 * Answers the page's "plugin:" calls for event listening, the window title and the file dialog.
 * The handlers check the arguments they require first; a failed check has already rejected the
 * request, so the handler returns without a second answer. Listening and title calls are answered
 * on the spot, while the dialog's answer comes later from its GTK response signal, which also
 * frees what the dialog held. The handlers keep references to the shell and the listener table, so
 * both must outlive the command table.
 */
#include "desktop/shell/builtins.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "desktop/shell/window.hpp"

namespace pelko {

namespace {

using Check = bool (Json::*)() const noexcept;

// The argument, or none after rejecting the request with a text naming it.
const Json* argument(const Json& args, const char* key, Check is, const char* command,
                     const Responder& reply) {
  auto it = args.find(key);
  // The pointer returned goes into `args` and is good only as long as `args` is.
  if (it != args.end() && ((*it).*is)()) return &*it;
  reply.reject(fmt::format("argument « {} » manquant ou invalide pour {}", key, command));
  return nullptr;
}

// The event name and the listener id under `id_key`.
std::optional<std::pair<std::string, long long>> listener(const Json& args, const char* id_key,
                                                          const char* command, const Responder& reply) {
  const Json* event = argument(args, "event", &Json::is_string, command, reply);
  // The id is looked at only once the event has passed, so a request with both wrong gets one
  // rejection, naming "event". An id written 3.0 is a float here and is rejected.
  const Json* id = event ? argument(args, id_key, &Json::is_number_integer, command, reply) : nullptr;
  if (!id) return std::nullopt;
  return std::pair(event->get<std::string>(), id->get<long long>());
}

// A key that is absent or holds something other than a boolean reads as false.
bool flag(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// Kept on the heap from open_dialog until the response handler deletes it, since showing the
// dialog returns before the user answers.
struct Dialog {
  Responder reply;
  bool multiple = false;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<Dialog*>(data);
  // Stays null unless the user accepts. Two files accepted with `multiple` give an array of two
  // paths; without it, the path itself is the result.
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* f = files; f; f = f->next) paths.push_back(static_cast<const char*>(f->data));
    g_slist_free_full(files, g_free);
    if (d->multiple) result = paths;
    else if (!paths.empty()) result = paths.front();
  }
  d->reply.resolve(result);
  delete d;
  // Drops the reference made with the dialog; the signal emission holds its own until this handler
  // returns.
  g_object_unref(dialog);
}

// {directory, multiple, title}: a path, a list of paths (multiple) or null when cancelled.
void open_dialog(GtkWindow* parent, const Json& options, const Responder& reply) {
  bool directory = flag(options, "directory");
  auto title = options.find("title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title != options.end() && title->is_string() ? title->get_ref<const std::string&>().c_str()
                                                   : nullptr,
      parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  auto* d = new Dialog{reply, flag(options, "multiple")};
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), d->multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), d);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void register_builtins(Shell& shell, CommandTable& table, bridge::Listeners& listeners) {
  // {event, handler}: the page's listener id, answered back.
  table.add("plugin:events|listen", [&listeners](const Json& args, Responder reply) {
    if (auto l = listener(args, "handler", "plugin:events|listen", reply)) {
      listeners.listen(l->first, l->second);
      reply.resolve(Json(l->second));
    }
  });
  // {event, eventId}.
  table.add("plugin:events|unlisten", [&listeners](const Json& args, Responder reply) {
    if (auto l = listener(args, "eventId", "plugin:events|unlisten", reply)) {
      listeners.unlisten(l->first, l->second);
      reply.resolve(Json());
    }
  });
  table.add("plugin:windows|set_title", [&shell](const Json& args, Responder reply) {
    const Json* title = argument(args, "value", &Json::is_string, "plugin:windows|set_title", reply);
    if (!title) return;
    shell.set_title(title->get<std::string>());
    reply.resolve(Json());
  });
  table.add("plugin:file-dialog|open", [&shell](const Json& args, Responder reply) {
    auto options = args.find("options");
    // Options that are missing or not an object count as empty: a dialog for one file, with no
    // title set.
    open_dialog(shell.gtk_window(), options != args.end() && options->is_object() ? *options : Json::object(),
                reply);
  });
}

}  // namespace pelko
