/*
 * Checks how a project's board is built from its memory folder, kept in point.json and announced
 * to subscribers. Each test opens a core over a temporary project; tasks, decisions and reports
 * are written through a separate Memory on the same folder, then the core is called to rebuild or
 * read. Results are compared as the returned board, the stored file and the notices received.
 * Looking at the notices empties the receiver, so an expected push must be checked before the next
 * call that pushes.
 */
#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/base/time.hpp"
#include "core/core.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

// A core with one open project "wa" named "proj", whose team is Voru (chef) and Léa (dev).
struct Board {
  // The order of these members matters, since they are initialised from top to bottom: the project
  // is written under `root`, the core registers `project`, and the receiver subscribes to `core`.
  // Moving one up would use a member that is not built yet.
  TempDir root;
  fs::path project = make_project();
  Core core = open_core();
  async::BroadcastReceiver<Notice> rx = core.subscribe();
  Memory memory{project};

  fs::path make_project() {
    fs::path dir = root / "proj";
    write_text(dir / ".pelko/workspace.json", R"({"id":"wa","name":"proj"})");
    write_text(dir / ".pelko/team.json",
               R"([{"id":"chef","name":"Voru","role":"Cheffe","avatar":"","model":"opus"},)"
               R"({"id":"dev","name":"Léa","role":"Dev","avatar":"","model":"sonnet"}])");
    // Canonical, so that the registered path has no symbolic link left in it when the temporary
    // folder is reached through one.
    return fs::canonical(dir);
  }
  Core open_core() {
    fs::create_directories(root / "config");
    Registry r = Registry::load(root / "config");
    // The project is registered before the core is created on the same config folder, under the id
    // that workspace.json gives.
    r.upsert_workspace("wa", "personal", project.string());
    return Core::create(root / "config", 7777);
  }

  // The "point.updated" notices pushed since the last call.
  std::vector<live::PointUpdated> pushed() {
    std::vector<live::PointUpdated> out;
    // Takes what has already arrived and stops at the first empty read, without waiting. Items
    // that are not a notice, and notices of other kinds, are dropped.
    while (auto got = rx.try_recv()) {
      auto* notice = std::get_if<Notice>(&*got);
      if (!notice) continue;
      if (auto* live = std::get_if<Live>(notice))
        if (auto* p = std::get_if<live::PointUpdated>(live)) out.push_back(*p);
    }
    return out;
  }
  // Exactly one notice for "wa", carrying `board`.
  void expect_one_push(const Point& board) {
    auto notices = pushed();
    // A failed ASSERT leaves only this helper, and the calling test goes on; it is needed because
    // notices[0] is read next.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].workspace_id, "wa");
    EXPECT_EQ(notices[0].point, board.to_json());
  }
};

}  // namespace

TEST(Board, SaveBuildsStoresAndPushesOnce) {
  Board b;
  b.memory.create_task("Login", "b", "dev");
  b.memory.create_task("Ghost", "b", "nobody");
  b.memory.create_task("Free", "b", "");
  b.memory.record_decision("Use SQLite", "");
  b.memory.write_report("Audit", "ok");

  // Taken before the save, to give updated_at a lower bound.
  std::uint64_t before = now_ms();
  std::optional<Point> board = b.core.save_point("wa");
  ASSERT_TRUE(board);
  EXPECT_GE(board->updated_at, before);
  EXPECT_FALSE(board->summary);
  ASSERT_EQ(board->todo.size(), 3u);
  EXPECT_EQ(board->todo[0].assignee_name, "Léa");
  // An assignee who is not in the team is shown by the raw id, and an empty one stays empty.
  EXPECT_EQ(board->todo[1].assignee_name, "nobody");
  EXPECT_EQ(board->todo[2].assignee_name, "");
  ASSERT_EQ(board->decisions.size(), 1u);
  ASSERT_EQ(board->reports.size(), 1u);
  EXPECT_EQ(board->reports[0].title, "Audit");
  EXPECT_EQ(b.memory.point(), board);
  b.expect_one_push(*board);

  // A renamed member shows under the new name at the next rebuild.
  b.core.state()->workspace("wa")->team[1].name = "Lina";
  auto renamed = b.core.refresh_point("wa");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->todo[0].assignee_name, "Lina");
  b.expect_one_push(*renamed);
}

TEST(Board, SummaryIsCappedAndKeptAcrossRebuilds) {
  Board b;
  std::uint64_t before = now_ms();
  auto set = b.core.set_point_summary("wa", std::string(1200, 'x'));
  ASSERT_TRUE(set && set->summary);
  // The cap is 1000 characters with the ellipsis counted in: 1200 'x' become 999 'x' plus one "…".
  EXPECT_EQ(set->summary->text, std::string(999, 'x') + "\u2026");
  EXPECT_GE(set->summary->at, before);
  EXPECT_LE(set->summary->at, set->updated_at);
  EXPECT_EQ(b.memory.point(), set);
  b.expect_one_push(*set);

  b.memory.create_task("Login", "b", "dev");
  // No summary is passed, so the rebuild has to carry over the one from the stored board, with its
  // own time unchanged.
  auto kept = b.core.save_point("wa");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->summary, set->summary);
  EXPECT_EQ(kept->counts.todo, 1u);
  b.expect_one_push(*kept);

  // Without a stored board the summary is gone.
  fs::remove(b.memory.dir() / "point.json");
  auto lost = b.core.refresh_point("wa");
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->summary);
}

TEST(Board, ReadingRebuildsOnlyWhenNothingIsStored) {
  Board b;
  // With no point.json yet, reading builds the board, stores it and pushes it like a save.
  auto first = b.core.point("wa");
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(b.memory.dir() / "point.json"));
  b.expect_one_push(*first);

  b.memory.create_task("Login", "b", "dev");  // no rebuild: the stored board stays as it was
  EXPECT_EQ(b.core.point("wa"), first);
  EXPECT_TRUE(b.pushed().empty());

  // A file that is not valid JSON counts as nothing stored. The rebuild then picks up the "Login"
  // task that the earlier read left out, hence a count of 1.
  write_text(b.memory.dir() / "point.json", "{");
  auto rebuilt = b.core.point("wa");
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->counts.todo, 1u);
  b.expect_one_push(*rebuilt);
}

TEST(Board, UnknownWorkspaceHasNoBoard) {
  Board b;
  EXPECT_FALSE(b.core.save_point("nope", Summary{"s", 1}));
  EXPECT_FALSE(b.core.refresh_point("nope"));
  EXPECT_FALSE(b.core.set_point_summary("nope", "s"));
  EXPECT_FALSE(b.core.point("nope"));
  EXPECT_TRUE(b.pushed().empty());
  // An unknown id must leave no trace on disk either, not even the memory folder of the one real
  // project.
  EXPECT_FALSE(fs::exists(b.memory.dir()));
}

TEST(Board, FailedStoreWarnsAndStillPushes) {
  Board b;
  fs::create_directories(b.memory.dir() / "point.json");  // nothing can be renamed over it
  std::vector<std::string> warnings;
  // The sink refers to the local `warnings`. It is removed right after the call, before an ASSERT
  // can leave the test and destroy that vector.
  log::set_sink([&](log::Level level, std::string_view, std::string_view m) {
    if (level == log::Level::Warn) warnings.emplace_back(m);
  });
  auto board = b.core.set_point_summary("wa", "Tout va bien");
  log::set_sink(nullptr);
  ASSERT_TRUE(board);
  EXPECT_EQ(board->summary->text, "Tout va bien");
  b.expect_one_push(*board);
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 is a "starts with" test: the warning names the project and not its id,
  // and the reason after it is left open.
  EXPECT_EQ(warnings[0].rfind("point of proj: ", 0), 0u) << warnings[0];
}
