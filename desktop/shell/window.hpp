// The window shell: one GTK window labelled "main" holding one web view that shows the
// embedded interface on the application's own origin, the custom schemes, the page bridge
// with its built-in operations and the application's commands, and the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "desktop/context.hpp"
#include "desktop/gate.hpp"
#include "desktop/runtime.hpp"
#include "desktop/ui_page.hpp"

typedef struct _GtkWindow GtkWindow;

namespace pelko {

struct ShellOptions {
  // WebDriver may drive the view (a test door); off otherwise.
  bool automation = false;
};

using SchemeHandler = std::function<HttpResponse(std::string_view path)>;
// Answers once, from any thread; the request stays open until then.
using SchemeResponder = std::function<void(HttpResponse)>;
using AsyncSchemeHandler = std::function<void(std::string_view path, SchemeResponder respond)>;

class Shell {
 public:
  // GTK must be initialised. Builds the web context; the window comes with `run`.
  Shell(const AppContext& context, ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Registrations, before `run`.
  void register_scheme(const std::string& scheme, SchemeHandler handler);
  // A handler that may answer later, as one that asks another PC does.
  void register_scheme(const std::string& scheme, AsyncSchemeHandler handler);
  CommandTable& commands();
  void on_setup(std::function<void()> hook);

  // Creates the window "main", runs the set-up hook, shows the window unless the hook hid
  // it, and runs the event loop until `exit`. Returns the exit status; a failing set-up
  // hook is fatal (101).
  int run();

  // On the GTK thread.
  void show_main();
  void hide_main();
  void set_title(const std::string& title);
  void exit(int status);
  // Sends the event to the page when it listens to it (the payload goes as an argument).
  void emit(const std::string& event, const Json& payload);

  Runtime& runtime();
  GtkWindow* gtk_window() const;  // null before `run`

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelko
