/*
 * Builds the WebKit window and runs the GTK main loop. The constructor makes the web context, the
 * injected scripts and the view, then adds the built-in commands; run() registers the URI schemes,
 * makes the window, starts loading the page and calls the set-up hook, so new schemes and the hook
 * must be given before it. A page message goes through on_message to answer_request, which checks
 * and dispatches it, and the reply is sent from the GTK thread. Events go the other way, through
 * emit(). The callbacks share one Impl by raw pointer.
 */
#include "desktop/shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "desktop/bridge.hpp"
#include "desktop/shell/builtins.hpp"
#include "desktop/shell/main_thread.hpp"

namespace pelko {

namespace {

// What run() returns when the set-up hook throws.
constexpr int kFatalStatus = 101;

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Error";
  }
}

void finish(WebKitURISchemeRequest* request, const HttpResponse& response) {
  // g_bytes_new copies the body, so WebKit can still read the stream after `response` is gone.
  GBytes* body = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* out =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status),
                                        reason_phrase(response.status).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit takes the media type and its charset from here, not from the headers.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(out, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Ends the request as a load error, with no status or body, for a handler that threw before
// answering.
void finish_failed(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The status is 200 whatever assets::serve gives back; if it throws, on_scheme_request turns that
// into a load error.
HttpResponse asset_response(const AppContext& context, std::string_view path) {
  auto served = assets::serve(*context.assets, context.policy, path);
  HttpResponse r{200, {}, std::move(served.body)};
  if (served.policy) r.headers.emplace_back("Content-Security-Policy", *served.policy);
  r.headers.emplace_back("Content-Type", std::string(served.mime));
  return r;
}

// The pixbuf reads the icon's bytes in place, so the icon must outlive it. At 4 bytes a pixel, an
// icon 32 pixels wide has rows of 128 bytes. An icon without bytes gives null, and the window's
// icon is then left unset.
GdkPixbuf* icon_pixbuf(const Icon& icon) {
  if (icon.rgba.empty()) return nullptr;
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// The GTK callbacks get this object's address as their data, so it must stay in place while they
// can run. `context` is held by reference and must outlive it too.
struct Shell::Impl {
  const AppContext& context;
  ShellOptions options;
  const WindowConfig& config;
  Runtime runtime;
  // Made anew for each shell, written into the injected page script and given to read_request with
  // each message.
  std::string key = bridge::new_key();
  // Declared before the command tables, hence destroyed after them: the built-in handlers refer to
  // it.
  bridge::Listeners listeners;
  CommandTable builtins;
  CommandTable commands;
  // run() gives WebKit the address of each handler; a map's elements keep their address when
  // others are added.
  std::map<std::string, AsyncSchemeHandler> schemes;
  std::function<void()> setup;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  // Read by run() after the hook, so a hide_main() in the hook keeps the window from being shown
  // at the start.
  bool visible = true;
  int status = 0;

  // The first configured window is the one built, so there must be at least one.
  Impl(const AppContext& c, ShellOptions o) : context(c), options(o), config(c.windows.front()) {}

  std::string origin_pattern() const { return std::string(kAppOrigin) + "/*"; }

  void build_context();
  void build_content();
  void build_view();
  void build_window();
  void answer_request(const std::string& text, const Responder& reply);
};

namespace {

// The handler may answer at once, or later from another thread: `held` keeps the request alive
// until then, and finish() is handed to the GTK thread.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<AsyncSchemeHandler*>(data);
  auto held = shared_ref(request);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  try {
    (*handler)(webkit_uri_scheme_request_get_path(request), [held, answered](HttpResponse r) {
      // The first answer wins. Without the flag, a second answer, or a throw after an answer,
      // would finish the request twice.
      if (answered->exchange(true)) return;
      on_gtk([held, r = std::move(r)] { finish(held.get(), r); });
    });
  } catch (const std::exception& e) {
    if (!answered->exchange(true)) finish_failed(request, display(e));
  }
}

// A throw from the plain handler comes before respond() is reached, so on_scheme_request still
// finds the request unanswered and fails it.
AsyncSchemeHandler answering_at_once(SchemeHandler handler) {
  return [handler = std::move(handler)](std::string_view path, SchemeResponder respond) {
    respond(handler(path));
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // The reply is a boxed type, not a GObject: it has its own reference count.
  webkit_script_message_reply_ref(reply);
  // The last holder may be a command on another thread, so the release goes to the GTK thread.
  std::shared_ptr<WebKitScriptMessageReply> held(reply, [](WebKitScriptMessageReply* r) {
    on_gtk([r] { webkit_script_message_reply_unref(r); });
  });
  // The script context is kept as well, because the answer's string has to be made in it.
  auto js = shared_ref(jsc_value_get_context(value));
  // Success and failure both go back as a returned string; only the text, from result_reply or
  // error_reply, tells them apart.
  Responder responder([held, js](bool ok, std::string text) {
    std::string reply_text = ok ? bridge::result_reply(text) : bridge::error_reply(text);
    on_gtk([held, js, reply_text] {
      JSCValue* answer = jsc_value_new_string(js.get(), reply_text.c_str());
      webkit_script_message_reply_return_value(held.get(), answer);
      g_object_unref(answer);
    });
  });
  std::string text;
  // A message that is not a string goes on as an empty text.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  }
  impl->answer_request(text, responder);
  // TRUE tells WebKit that the reply is taken care of here, even if it comes later.
  return TRUE;
}

// Disconnects itself, so one drawing is reported; FALSE lets other handlers of the drawing go on.
gboolean on_bench_draw(GtkWidget* view, cairo_t*, gpointer) {
  std::fputs("first paint\n", stderr);
  std::fflush(stderr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_bench_draw), nullptr);
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document listens to nothing yet.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell::Impl*>(data)->listeners.clear();
  // A bench door: the first drawing after the first load is reported on standard error.
  static bool reported = false;
  if (event == WEBKIT_LOAD_FINISHED && !reported && g_getenv("PELKO_BENCH_FIRST_PAINT")) {
    reported = true;
    g_signal_connect_after(view, "draw", G_CALLBACK(on_bench_draw), nullptr);
    // Asks for another drawing, in case the page was already painted when its load ended.
    gtk_widget_queue_draw(GTK_WIDGET(view));
  }
}

// The main frame never leaves the application's origin (a dropped file or a link cannot
// replace the interface), no frame inside it shows a page of that origin (a project's web
// application cannot nest the interface in its own frame: the web view enforces no
// frame-ancestors rule on the application's scheme), and the page opens no other window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    bool main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response);
    // Refused when the two differ. The main frame on another site gives true against false and is
    // stopped; an inner frame on that site gives false twice and passes; an inner frame on the
    // application's origin gives false against true and is stopped.
    if (main_frame != bridge::on_app_origin(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default handling.
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Closing only hides the window, so show_main() brings back the same view with its page still
// loaded.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;  // kept open: only the end of the application destroys it
}

// The driver gets the window's own view, not a new one; WebKit wants it made with
// "is-controlled-by-automation", which build_view sets from the same option.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->context.identity.product_name.c_str());
  const Version& v = impl->context.package.version;
  webkit_application_info_set_version(info, v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), impl);
}

// The driver's session ends by closing the view: the application ends with it.
void on_automation_close(WebKitWebView*, gpointer data) {
  static_cast<Shell::Impl*>(data)->status = 0;
  gtk_main_quit();
}

}  // namespace

void Shell::Impl::build_context() {
  std::string data = std::string(g_get_user_data_dir()) + "/" + context.identity.identifier;
  std::string cache = std::string(g_get_user_cache_dir()) + "/" + context.identity.identifier;
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The web context keeps its own reference to the manager.
  g_object_unref(manager);
  // Only stored for now: run() registers it with WebKit, together with the schemes added later.
  schemes["pelko-app"] = answering_at_once(
      [this](std::string_view path) { return asset_response(context, path); });
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// Injects two scripts. The page script runs in the page's own world and carries the key; the relay
// runs in the world bridge::kWorld, where the message handler is registered, so the page's own
// scripts do not see that handler.
void Shell::Impl::build_content() {
  content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message arrives without a receiver. The
  // name after "::" must be the same as bridge::kHandler, or on_message is not called.
  g_signal_connect(content, "script-message-with-reply-received::pelko", G_CALLBACK(on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::kHandler,
                                                                         bridge::kWorld);
  std::string pattern = origin_pattern();
  // Both scripts are confined to the application's origin and to the top frame; an inner frame
  // gets neither.
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* page = webkit_user_script_new(
      bridge::page_script(key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      bridge::relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::kWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(relay);
  webkit_user_script_unref(page);
}

void Shell::Impl::build_view() {
  WebKitSettings* settings = webkit_settings_new();
  // Software drawing: about 60 MiB less than the default for this page.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The web context, the content manager and the automation flag can be set only at construction,
  // so they are passed here. The new view has a floating reference, which the window takes in
  // build_window().
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                      "user-content-manager", content, "settings", settings,
                                      "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                      nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  if (options.automation) g_signal_connect(view, "close", G_CALLBACK(on_automation_close), this);
}

// Called from run() once the schemes are registered, because the load at the end needs the
// application's own scheme.
void Shell::Impl::build_window() {
  window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = icon_pixbuf(context.icon)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Only the view is marked as shown. The window waits for show_main(), so a hidden start does not
  // flash it on the screen, though the page loads all the same.
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + config.page).c_str());
}

// A message must be readable with this shell's key, and the view must be on the application's
// origin at the moment it arrives. Either failure gets the same text, so the caller cannot tell
// which check refused it.
void Shell::Impl::answer_request(const std::string& text, const Responder& reply) {
  auto request = bridge::read_request(text, key);
  const char* uri = webkit_web_view_get_uri(view);
  if (!request || !uri || !bridge::on_app_origin(uri)) return reply.reject(bridge::kRefused);
  dispatch(context.permissions, builtins, commands, request->command, request->args,
           {config.label, true}, reply);
}

// The view takes the web context and the content manager when it is made, so both come first. The
// window does not exist until run().
Shell::Shell(const AppContext& context, ShellOptions options)
    : impl_(std::make_unique<Impl>(context, options)) {
  impl_->build_context();
  impl_->build_content();
  impl_->build_view();
  // Only references are kept for later calls, so `*this` can be passed before the constructor
  // ends.
  register_builtins(*this, impl_->builtins, impl_->listeners);
}

// Defined here because destroying `impl_` needs the complete Impl type.
Shell::~Shell() = default;

// A handler given for a name already present replaces it, "pelko-app" included. A new name must
// come before run(), which is where WebKit learns the names.
void Shell::register_scheme(const std::string& scheme, SchemeHandler handler) {
  impl_->schemes[scheme] = answering_at_once(std::move(handler));
}

void Shell::register_scheme(const std::string& scheme, AsyncSchemeHandler handler) {
  impl_->schemes[scheme] = std::move(handler);
}

CommandTable& Shell::commands() { return impl_->commands; }

void Shell::on_setup(std::function<void()> hook) { impl_->setup = std::move(hook); }

// Registers the schemes before the window starts its load, then calls the hook with the window in
// existence but not yet shown. A throw from the hook ends run() without entering the main loop;
// otherwise the result is the status left by exit() or by the end of an automation session.
int Shell::run() {
  for (auto& [scheme, handler] : impl_->schemes)
    webkit_web_context_register_uri_scheme(impl_->web_context, scheme.c_str(), on_scheme_request,
                                           &handler, nullptr);
  impl_->build_window();
  try {
    if (impl_->setup) impl_->setup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erreur au lancement de Pelko: %s\n", display(e).c_str());
    return kFatalStatus;
  }
  if (impl_->visible) show_main();
  gtk_main();
  return impl_->status;
}

GtkWindow* Shell::gtk_window() const { return impl_->window; }

// Does nothing before run() has made the window. Afterwards it also restores a minimised window
// and asks for it to come to the front.
void Shell::show_main() {
  if (!impl_->window) return;
  impl_->visible = true;
  gtk_widget_show(GTK_WIDGET(impl_->window));
  gtk_window_deiconify(impl_->window);
  gtk_window_present(impl_->window);
}

// Before the window exists only the flag changes, and run() then leaves the window hidden.
void Shell::hide_main() {
  impl_->visible = false;
  if (impl_->window) gtk_widget_hide(GTK_WIDGET(impl_->window));
}

void Shell::set_title(const std::string& title) {
  if (impl_->window) gtk_window_set_title(impl_->window, title.c_str());
}

// Makes gtk_main() return, and run() with it; to be called on the GTK thread while that loop runs.
void Shell::exit(int status) {
  impl_->status = status;
  gtk_main_quit();
}

// The payload becomes text on the calling thread, while the listeners and the view are touched
// only on the GTK thread. The queued closure holds a plain Impl pointer, so the Shell must still
// exist when it runs.
void Shell::emit(const std::string& event, const Json& payload) {
  std::string text = json::compact(payload);
  on_gtk([impl = impl_.get(), event, text] {
    // Checked at delivery rather than at the call: if a new document has come in between, its
    // listeners start empty and it gets nothing it did not ask for.
    if (!impl->listeners.listening(event)) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", event.c_str());
    g_variant_dict_insert(&args, "payload", "s", text.c_str());
    // The event and the payload are passed as named arguments, not pasted into the script, so
    // quotes in them need no escaping. The page receives the payload as JSON text, and the call's
    // result is ignored.
    webkit_web_view_call_async_javascript_function(
        impl->view, "window.__pelkoShellEmit(event, payload)", -1, g_variant_dict_end(&args),
        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

Runtime& Shell::runtime() { return impl_->runtime; }

}  // namespace pelko
