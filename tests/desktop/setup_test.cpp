/*
 * Runs the setup hook against a fake tray and window actions that only note their names. The hook
 * gives the tray a spec and two callbacks; the tests keep them, fire the callbacks by hand and
 * compare what was noted. Window actions and the start of the tasks go into one list, so a single
 * comparison checks both what happened and in which order.
 */
#include "desktop/setup.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"

using namespace pelko;

namespace {

// A tray that records what it was given and lets the test fire its events.
struct FakeTray : tray::Backend {
  std::optional<tray::Spec> spec;
  std::function<void(const std::string&)> menu;
  std::function<void(const tray::Event&)> event;
  // Set before the hook runs, it makes `build` throw before the spec or a callback is kept.
  bool fail = false;
  void build(const tray::Spec& s, std::function<void(const std::string&)> on_menu,
             std::function<void(const tray::Event&)> on_event) override {
    if (fail) throw Error("pas de zone de notification");
    spec = s;
    menu = std::move(on_menu);
    event = std::move(on_event);
  }
};

struct Recorder {
  std::vector<std::string> calls;
  WindowActions actions() {
    // The closures hold `this`, so the recorder must stay where it is for as long as the tray may
    // call them.
    return {[this] { calls.push_back("show"); }, [this] { calls.push_back("hide"); },
            [this](int status) { calls.push_back("exit " + std::to_string(status)); }};
  }
};

AppContext context() { return main::inner(assets::embedded()); }

}  // namespace

TEST(SetupHook, BuildsTheTrayThenHidesThenStartsTheTasks) {
  AppContext c = context();
  for (bool hidden : {false, true}) {
    FakeTray tray;
    Recorder r;
    run_setup_hook(tray, c, r.actions(), hidden, [&] { r.calls.push_back("tasks"); });
    // Fatal on purpose: the lines below dereference the spec, and likewise the items and the icon
    // after their own checks.
    ASSERT_TRUE(tray.spec);
    EXPECT_EQ(tray.spec->id, "main");
    EXPECT_EQ(tray.spec->title, "Pelko");
    EXPECT_EQ(tray.spec->tooltip, "Pelko");
    ASSERT_EQ(tray.spec->items.size(), 2u);
    EXPECT_EQ(tray.spec->items[0].id, "open");
    EXPECT_EQ(tray.spec->items[0].label, "Ouvrir Pelko");
    EXPECT_EQ(tray.spec->items[1].id, "quit");
    EXPECT_EQ(tray.spec->items[1].label, "Quitter Pelko");
    ASSERT_TRUE(tray.spec->icon);
    // Compares addresses, not pixels: the spec has to refer to the pixel data of the context
    // rather than to a copy of it.
    EXPECT_EQ(tray.spec->icon->rgba.data(), c.icon.rgba.data());
    std::vector<std::string> expected{"tasks"};
    // Hidden gives "hide", "tasks"; otherwise just "tasks", as the hook doesn't ask for the window
    // to be shown.
    if (hidden) expected.insert(expected.begin(), "hide");
    EXPECT_EQ(r.calls, expected);
  }
}

TEST(SetupHook, ATrayFailureIsTheHookErrorAndStartsNothing) {
  FakeTray tray;
  tray.fail = true;
  Recorder r;
  AppContext c = context();
  // `hidden` is true here, so the empty list below also proves that the tray is built before the
  // window is hidden.
  EXPECT_THROW(run_setup_hook(tray, c, r.actions(), true, [&] { r.calls.push_back("tasks"); }), Error);
  EXPECT_TRUE(r.calls.empty());
}

TEST(TrayHandlers, MenuAndClicks) {
  FakeTray tray;
  Recorder r;
  AppContext c = context();
  run_setup_hook(tray, c, r.actions(), false, [] {});
  r.calls.clear();
  // Identifiers match exactly, so "Open", the empty one and unknown ones do nothing.
  struct MenuCase {
    const char* id;
    std::vector<std::string> calls;
  } menus[] = {{"open", {"show"}}, {"quit", {"exit 0"}}, {"Open", {}}, {"", {}}, {"other", {}}};
  for (const auto& m : menus) {
    r.calls.clear();
    tray.menu(m.id);
    EXPECT_EQ(r.calls, m.calls) << m.id;
  }
  using K = tray::EventKind;
  using B = tray::Button;
  // A left click shows the window whatever its last field holds. A double click, the other buttons
  // and pointer movement leave the window alone.
  struct EventCase {
    tray::Event event;
    bool shows;
  } events[] = {
      {{K::click, B::left, true}, true},     {{K::click, B::left, false}, true},
      {{K::click, B::right, true}, false},   {{K::click, B::middle, false}, false},
      {{K::double_click, B::left, true}, false}, {{K::enter, B::left, false}, false},
      {{K::move, B::left, false}, false},    {{K::leave, B::left, false}, false},
  };
  for (const auto& e : events) {
    r.calls.clear();
    tray.event(e.event);
    // One "show" when the window is expected, an empty list otherwise.
    EXPECT_EQ(r.calls, std::vector<std::string>(e.shows ? 1 : 0, "show"));
  }
}
