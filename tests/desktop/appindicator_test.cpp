// The indicator in this process, on a desktop of its own (the toolkit and the session bus are
// set up once per process, so the desktop is the binary's).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "desktop/shell/appindicator.hpp"
#include "support/desktop/session.hpp"
#include "support/desktop/sni_watcher.hpp"

using namespace pelko;
using namespace pelko::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const DesktopSession& desktop() {
  static const DesktopSession* shared = [] {
    // Both kept until the process ends.
    auto* d = new DesktopSession;
    for (const auto& [name, value] : d->env()) new ScopedEnv(name, value);
    return d;
  }();
  return *shared;
}

class AppIndicator : public testing::Test {
 protected:
  void SetUp() override {
    desktop();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
};

std::vector<std::string> icon_search_path() {
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
  std::vector<std::string> folders(path, path + count);
  g_strfreev(path);
  return folders;
}

tray::Spec spec(const std::string& id) {
  static std::vector<unsigned char> pixels(16 * 16 * 4, 0xff);
  tray::Spec s;
  s.id = id;
  s.title = "Pelko";
  s.items = {{"open", "Ouvrir Pelko"}};
  s.icon = Icon{16, 16, pixels};
  return s;
}

// Runs the window's event loop for that long.
void run_events(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
}

// Polls `condition` while the event loop runs, for at most a minute.
bool eventually_with_events(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    run_events(100ms);
  }
  return condition();
}

// What `ask` returns, asked from another thread while the event loop here answers for the
// indicator.
template <class F>
auto answered(F ask) {
  auto answer = std::async(std::launch::async, ask);
  while (answer.wait_for(0s) != std::future_status::ready) run_events(10ms);
  return answer.get();
}

// GLib's worker pool, which runs the library's bus look-ups, held busy: it starts with ten
// threads and lets one more start about every tenth of a second while all are taken.
class BusyWorkers {
 public:
  BusyWorkers() {
    for (int i = 0; i < kPoolSize; ++i) {
      GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
      g_task_set_task_data(task, this, nullptr);
      g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer self, GCancellable*) {
        static_cast<BusyWorkers*>(self)->hold();
        g_task_return_boolean(t, TRUE);
      });
      g_object_unref(task);
    }
  }
  // Lets them go, and waits until none of them still uses this.
  ~BusyWorkers() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return left_ == kPoolSize; });
  }

 private:
  static constexpr int kPoolSize = 10;

  void hold() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
    ++left_;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int left_ = 0;  // those that have gone
};

}  // namespace

// Without a tray host the library falls back to a status icon, whose look-up of the icon
// folder in the icon theme's search path reads past the end of that list unless the folder is
// already in it (under the address sanitizer, a crash about a second after start).
TEST_F(AppIndicator, TheIconFolderIsInTheThemeSearchPathBeforeAnyFallback) {
  AppIndicatorTray tray;
  tray.build(spec("main"), [](const std::string&) {}, [](const tray::Event&) {});

  fs::path folder = desktop().root() / "cache" / kAppId / "tray";
  ASSERT_TRUE(fs::exists(folder / "pelko.png"));
  auto folders = icon_search_path();
  EXPECT_EQ(std::count(folders.begin(), folders.end(), folder.string()), 1);

  // The fallback, which comes when no host answers, finds it there and adds nothing.
  run_events(1s);
  folders = icon_search_path();
  EXPECT_EQ(std::count(folders.begin(), folders.end(), folder.string()), 1);
}

// The library looks the host up and opens its own bus connection on GLib's workers; with them
// busy, its connection comes a tenth of a second after the host has answered, the order a
// loaded start gives now and then. The item still reaches the host.
TEST_F(AppIndicator, ReachesTheHostWhenItsBusConnectionComesAfterTheHostsAnswer) {
  StatusNotifierWatcher host(desktop().bus());
  AppIndicatorTray tray;
  {
    BusyWorkers busy;
    tray.build(spec("late-bus"), [](const std::string&) {}, [](const tray::Event&) {});
    run_events(1s);
  }
  ASSERT_TRUE(eventually_with_events([&] { return host.item().has_value(); }));
  EXPECT_EQ(answered([&] { return host.item_property("Id"); }), "late-bus");
  auto menu = answered([&] { return host.menu(); });
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].label, "Ouvrir Pelko");
}

// The toolkit and the indicator keep some of what they made until the process ends: no leak
// check at exit.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::_Exit(RUN_ALL_TESTS());
}
