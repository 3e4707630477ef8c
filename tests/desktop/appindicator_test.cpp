// The indicator on a desktop without a tray host, in this process: the library then falls back
// to a status icon, whose look-up of the icon folder in the icon theme's search path reads past
// the end of that list unless the folder is already in it (under the address sanitizer, a crash
// about a second after start).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "desktop/shell/appindicator.hpp"
#include "support/desktop/session.hpp"

using namespace pelko;
using namespace pelko::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> icon_search_path() {
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
  std::vector<std::string> folders(path, path + count);
  g_strfreev(path);
  return folders;
}

}  // namespace

TEST(AppIndicator, TheIconFolderIsInTheThemeSearchPathBeforeAnyFallback) {
  DesktopSession desktop;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : desktop.env()) env.push_back(std::make_unique<ScopedEnv>(name, value));
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  std::vector<unsigned char> pixels(16 * 16 * 4, 0xff);
  tray::Spec spec;
  spec.id = "main";
  spec.title = "Pelko";
  spec.items = {{"open", "Ouvrir Pelko"}};
  spec.icon = Icon{16, 16, pixels};
  AppIndicatorTray().build(spec, [](const std::string&) {}, [](const tray::Event&) {});

  fs::path folder = desktop.root() / "cache" / kAppId / "tray";
  ASSERT_TRUE(fs::exists(folder / "pelko.png"));
  auto folders = icon_search_path();
  EXPECT_EQ(std::count(folders.begin(), folders.end(), folder.string()), 1);

  // The fallback, which comes when no host answers, finds it there and adds nothing.
  for (int i = 0; i < 50; ++i) {
    g_usleep(20'000);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  folders = icon_search_path();
  EXPECT_EQ(std::count(folders.begin(), folders.end(), folder.string()), 1);
}

// The toolkit and the indicator keep what they made until the process ends (the menu and its
// actions live as long as the tray): no leak check at exit.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::_Exit(RUN_ALL_TESTS());
}
