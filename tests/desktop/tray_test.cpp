// The real tray: the application's indicator registers with a stand-in tray host on the
// test bus, which then uses its menu as a desktop does.
#include <gtest/gtest.h>

#include "support/desktop/session.hpp"
#include "support/desktop/sni_watcher.hpp"
#include "support/desktop/xwindow.hpp"
#include "support/netns.hpp"

using namespace pelko::test;
namespace fs = std::filesystem;

namespace {

// Starts the real application hidden for each test. The tests act on its tray item through the
// watcher and look for the effect on its window through the X display.
class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before `app_` is set; gtest then doesn't run the test body, so
    // nothing dereferences the null pointer.
    if (auto missing = network_isolation_missing()) GTEST_SKIP() << *missing;
    app_ = std::make_unique<Child>(desktop_.start_pelko({"--hidden"}));
    // The item registers from another process, some time after the start, so it has to be waited
    // for.
    ASSERT_TRUE(eventually([&] { return watcher_.item().has_value(); })) << log();
  }

  // The log may not exist yet when a message is put together.
  std::string log() const { return fs::exists(desktop_.log()) ? read_text(desktop_.log()) : ""; }

  // A window that hasn't been created counts as not shown, just like one that exists but isn't
  // mapped.
  bool shown() {
    auto w = x_.main_window(app_->pid());
    return w && w->mapped;
  }

  void expect_shown(bool wanted, const char* when) {
    EXPECT_TRUE(eventually([&] { return shown() == wanted; })) << when << "\n" << log();
  }

  // Fatal assertions can't be used in a function that returns a value, so a missing label is noted
  // as a failure and -1 returned.
  int entry(const std::string& label) {
    for (const auto& e : watcher_.menu())
      if (e.label == label) return e.id;
    ADD_FAILURE() << "no menu entry " << label;
    return -1;
  }

  // The order matters: the watcher and the display are built from the session, and `app_`,
  // destroyed first, goes while all of them still exist.
  DesktopSession desktop_;
  StatusNotifierWatcher watcher_{desktop_.bus()};
  XDisplay x_{desktop_.display()};
  std::unique_ptr<Child> app_;
};

TEST_F(TrayTest, HiddenStartShowsOnlyTheTray) {
  EXPECT_EQ(watcher_.item_property("Id"), "main");
  EXPECT_EQ(watcher_.item_property("Title"), "Pelko");
  std::string icon = watcher_.item_property("IconName");
  EXPECT_TRUE(fs::exists(fs::path(watcher_.item_property("IconThemePath")) / (icon + ".png")));
  std::vector<std::string> labels;
  for (const auto& e : watcher_.menu()) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Ouvrir Pelko", "Quitter Pelko"}));
  EXPECT_FALSE(shown());

  // A second launch brings the window.
  Child second = desktop_.start_pelko({});
  // The second process ends with 0 by itself; the window looked for next belongs to the first one,
  // as shown() searches by its process id.
  EXPECT_EQ(second.wait(), 0) << log();
  expect_shown(true, "after a second launch");
}

TEST_F(TrayTest, OpenAndMiddleClickShowTheWindowAndQuitEndsWithZero) {
  watcher_.click(entry("Ouvrir Pelko"));
  expect_shown(true, "after Ouvrir Pelko");
  // Closing only hides the window: the same process must still answer the tray click that follows.
  x_.request_close(x_.main_window(app_->pid())->id);
  expect_shown(false, "after the close request");
  watcher_.secondary_activate();
  expect_shown(true, "after a middle click");
  x_.request_close(x_.main_window(app_->pid())->id);
  expect_shown(false, "after the second close request");

  watcher_.click(entry("Quitter Pelko"));
  EXPECT_EQ(app_->wait(), 0) << log();
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before InitGoogleTest, which removes the flags it knows from argv, so that this call
  // gets the command line as it was given.
  pelko::test::isolate_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
