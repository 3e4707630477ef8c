// The page watcher over temporary projects: publication at its first pass, announcements of
// each new version, refusals told once per distinct text, placeholders never read.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/base/files.hpp"
#include "core/ui.hpp"
#include "support/agents_fixture.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

std::string published(std::uint32_t version) {
  return "🎨 Nouvelle interface publiée (version " + std::to_string(version) + ").";
}
std::string refused(const std::string& text) {
  return "Interface refusée : " + text + ". La version précédente reste affichée.";
}

struct Watcher : test::AgentsRig {
  // A second project whose page the tests change to see that later passes ran.
  Workspace sentinel;
  std::uint32_t sentinel_version = 0;

  Watcher() {
    fs::create_directories(root / "sentinel");
    sentinel = core.add_workspace(root / "sentinel", "personal");
    core.state()->to_onboard.clear();
  }

  void watch(std::chrono::milliseconds every) {
    asio::co_spawn(asio::make_strand(io), core.watch_ui(every), asio::detached);
  }

  // Whole, through a rename: the watcher never reads half a page.
  static void edit(const Workspace& w, const std::string& text) {
    UiStore store(w.path);
    files::create_dirs(store.page().parent_path());
    files::write_atomic(store.page(), text);
  }

  std::optional<std::uint32_t> version_of(const Workspace& w) const {
    return core.workspace(w.id)->ui_version;
  }

  // Returns once the watcher has gone through every workspace at least once more: the
  // sentinel's second new version can only be published by a pass that began after the
  // first one was.
  void another_pass() {
    for (int i = 0; i < 2; ++i) {
      std::uint32_t want = ++sentinel_version;
      edit(sentinel, "<div>sentinel " + std::to_string(want) + "</div>");
      ASSERT_TRUE(eventually([&] { return version_of(sentinel) == want; }));
    }
  }

  std::vector<std::string> system_lines(const Workspace& w) const {
    std::vector<std::string> lines;
    for (const auto& e : core.events_since(0))
      if (auto* m = std::get_if<event::ChatMessage>(&e.body);
          m && m->author_id == "system" && e.workspace_id == w.id)
        lines.push_back(m->text);
    return lines;
  }

  // The positions, among the notices, of `w`'s "ui.updated" for `version` and of its chat line.
  std::pair<std::ptrdiff_t, std::ptrdiff_t> announcement(const Workspace& w, std::uint32_t version) {
    std::ptrdiff_t live = -1, line = -1;
    const auto& all = notices();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (auto* l = std::get_if<Live>(&all[i]))
        if (auto* u = std::get_if<live::UiUpdated>(l); u && *u == live::UiUpdated{w.id, version})
          live = static_cast<std::ptrdiff_t>(i);
      if (auto* e = std::get_if<Event>(&all[i]))
        if (auto* m = std::get_if<event::ChatMessage>(&e->body);
            m && e->workspace_id == w.id && m->text == published(version))
          line = static_cast<std::ptrdiff_t>(i);
    }
    return {live, line};
  }
};

TEST(PageWatcher, TheFirstPassPublishesAtOnce) {
  Watcher t;
  Watcher::edit(t.ws, "<div>déjà là</div>");
  t.watch(1h);  // only the first pass can run within the test
  ASSERT_TRUE(eventually([&] { return t.version_of(t.ws) == 1u; }));
  EXPECT_EQ(UiStore(t.ws.path).html(1), "<div>déjà là</div>");
  ASSERT_TRUE(eventually([&] { return t.system_lines(t.ws).size() == 1; }));
  EXPECT_EQ(t.system_lines(t.ws), std::vector<std::string>{published(1)});
}

TEST(PageWatcher, EachNewVersionIsAnnouncedThenToldInTheChat) {
  Watcher t;
  t.watch(1ms);
  Watcher::edit(t.ws, "<main>un</main>");
  ASSERT_TRUE(eventually([&] { return t.version_of(t.ws) == 1u; }));
  Watcher::edit(t.ws, "<main>deux</main>");
  ASSERT_TRUE(eventually([&] { return t.version_of(t.ws) == 2u; }));
  t.another_pass();
  EXPECT_EQ(t.system_lines(t.ws), (std::vector<std::string>{published(1), published(2)}));
  for (std::uint32_t v : {1u, 2u}) {
    auto [live, line] = t.announcement(t.ws, v);
    EXPECT_GE(live, 0) << v;
    EXPECT_LT(live, line) << v;
  }
  EXPECT_EQ(t.lives<live::UiUpdated>().size(), 2u + t.sentinel_version);
}

TEST(PageWatcher, ARefusalIsToldOncePerDistinctText) {
  Watcher t;
  t.watch(1ms);
  auto refusals = [&] {
    std::vector<std::string> found;
    for (const auto& line : t.system_lines(t.ws))
      if (line.starts_with("Interface refusée")) found.push_back(line);
    return found;
  };

  Watcher::edit(t.ws, "");
  ASSERT_TRUE(eventually([&] { return refusals().size() == 1; }));
  t.another_pass();
  EXPECT_EQ(refusals(), std::vector<std::string>{refused("la page est vide")});

  // Another text is told at once.
  std::string big = "<div>" + std::string(ui::kMaxPageBytes, 'x');
  Watcher::edit(t.ws, big);
  ASSERT_TRUE(eventually([&] { return refusals().size() == 2; }));
  t.another_pass();
  EXPECT_EQ(refusals().back(),
            refused("la page dépasse 2 Mo (" + std::to_string(big.size()) + " octets)"));

  // A publication re-arms the text told last.
  Watcher::edit(t.ws, "<div>bonne</div>");
  ASSERT_TRUE(eventually([&] { return t.version_of(t.ws) == 1u; }));
  Watcher::edit(t.ws, big);
  ASSERT_TRUE(eventually([&] { return refusals().size() == 3; }));

  // Going back to the published text publishes nothing and clears nothing.
  Watcher::edit(t.ws, "<div>bonne</div>");
  t.another_pass();
  Watcher::edit(t.ws, big);
  t.another_pass();
  EXPECT_EQ(refusals().size(), 3u);
  EXPECT_EQ(t.version_of(t.ws), 1u);
}

TEST(PageWatcher, AFileErrorIsRefusedWithItsCauses) {
  Watcher t;
  // The history folder cannot be made where a file lies.
  files::create_dirs(t.ws.path / ".pelko");
  files::write_atomic(t.ws.path / ".pelko/ui-versions", "");
  Watcher::edit(t.ws, "<div>x</div>");
  t.watch(1ms);
  ASSERT_TRUE(eventually([&] { return !t.system_lines(t.ws).empty(); }));
  std::string line = t.system_lines(t.ws).front();
  EXPECT_TRUE(line.starts_with("Interface refusée : ")) << line;
  EXPECT_TRUE(line.ends_with(". La version précédente reste affichée.")) << line;
  EXPECT_EQ(t.version_of(t.ws), std::nullopt);
}

TEST(PageWatcher, AnUnavailableWorkspaceIsNeverRead) {
  Watcher t;
  Workspace ghost = Workspace::unavailable("ghost", "personal", t.root / "ghost");
  Watcher::edit(ghost, "<div>jamais lue</div>");
  {
    auto s = t.core.state();
    s->workspaces.insert(s->workspaces.begin(), ghost);
  }
  t.watch(1ms);
  t.another_pass();
  EXPECT_FALSE(fs::exists(UiStore(ghost.path).history()));
  EXPECT_TRUE(t.system_lines(ghost).empty());
  for (const auto& u : t.lives<live::UiUpdated>()) EXPECT_NE(u.workspace_id, ghost.id);
}

}  // namespace
}  // namespace pelko
