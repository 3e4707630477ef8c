// pelko-app: the window application. The small `pelko` executable starts it (with the same
// arguments) whenever it is not running as the tool guard.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/agents.hpp"
#include "core/agents_guard.hpp"
#include "core/base/error.hpp"
#include "core/core.hpp"
#include "desktop/commands.hpp"
#include "desktop/context.hpp"
#include "desktop/remote.hpp"
#include "desktop/restart.hpp"
#include "desktop/setup.hpp"
#include "desktop/shell/appindicator.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/window.hpp"
#include "desktop/startup.hpp"
#include "desktop/tasks.hpp"
#include "desktop/ui_page.hpp"
#include "desktop/update/semver.hpp"

namespace pelko {
namespace {

constexpr int kFatal = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// A start-up failure that has already been reported.
struct Reported {};

[[noreturn]] void fatal_report(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  throw Reported{};
}

struct ContextJob {
  const assets::AssetSet* assets;
  std::optional<AppContext> context;
  std::string failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = main::inner(*job->assets);
  } catch (const std::exception& e) {
    job->failure = display(e);
  }
  return nullptr;
}

// On a thread of its own with an 8 MiB stack, while this one waits.
AppContext context_on_helper_thread() {
  ContextJob job{&assets::embedded(), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal_report(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "pelko-context");
  pthread_join(thread, nullptr);
  if (!job.context)
    fatal_report("le contexte généré de l'application a échoué pendant sa création : " + job.failure);
  return std::move(*job.context);
}

Core create_core() {
  try {
    return Core::create(Core::default_config_dir(), kRpcPort);
  } catch (const std::exception& e) {
    fatal_report("impossible d'initialiser Pelko: " + display(e));
  }
}

int start(const std::vector<std::string>& argv) {
  StartArgs args = classify(argv);
  // Before the configuration folder: a second launch leaves it to the running instance.
  SingleInstance instance(kAppId);
  if (instance.second()) {
    instance.hand_over();
    return 0;
  }
  Core core = create_core();
  add_folders(core, args.folders, std::cerr);
  if (!gtk_init_check(nullptr, nullptr)) fail("impossible d'ouvrir l'affichage graphique");

  AppContext context = context_on_helper_thread();
  Shell shell(context, {args.automation});
  instance.on_activate([&shell] { shell.show_main(); });
  AppState state{core};
  AppHandle app{shell.runtime().executor(),
                [&shell](const std::string& event, const Json& payload) { shell.emit(event, payload); },
                &state};
  state.updater.current = *update::parse_semver(context.identity.version);
  state.updater.pubkey = context.updater.pubkey;
  state.updater.restart = [&instance](const std::filesystem::path& image) {
    // Else the new start finds this one still holding the name and hands over to it.
    instance.release();
    restart(image, {});
  };
  shell.register_scheme("bgui", [&state, app](std::string_view path, SchemeResponder respond) {
    if (!is_remote_ui_path(path)) return respond(serve_ui_page(state.core, path));
    auto serving = [](AppState& state, AppHandle app, std::string path,
                      SchemeResponder respond) -> async::awaitable<void> {
      respond(co_await serve_remote_ui_page(state, app, std::move(path)));
    };
    agents::detach(app.executor, serving(state, app, std::string(path), std::move(respond)),
                   "remote page");
  });
  register_commands(shell.commands(), state, app);
  AppIndicatorTray tray;
  shell.on_setup([&] {
    WindowActions window{[&shell] { shell.show_main(); }, [&shell] { shell.hide_main(); },
                         [&shell](int status) { shell.exit(status); }};
    run_setup_hook(tray, context, window, args.hidden,
                   [&] { start_background_tasks(core, app); });
  });
  int status = shell.run();
  // Detached tasks still use the core, the shell state and the runtime's threads: the
  // process ends here, before anything is torn down under them.
  instance.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
  if (auto code = pelko::agents::run_guard_if_requested(argc, argv)) return *code;
  try {
    // Returns only for a second launch; the running application ends inside.
    int status = pelko::start({argv, argv + argc});
    std::fflush(nullptr);
    std::_Exit(status);
  } catch (const pelko::Reported&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erreur au lancement de Pelko: %s\n", pelko::display(e).c_str());
  }
  std::fflush(nullptr);
  std::_Exit(101);
}
