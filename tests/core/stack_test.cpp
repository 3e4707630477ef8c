/*
 * Builds small project folders on disk and checks which stack names detect_stack returns for them.
 * A table pairs folder contents with the expected names, in exact order, and the other tests cover
 * symbolic links, an absent root and a root that cannot be listed. Each case gets its own TempDir,
 * so no entry carries over to the next one.
 */
#include "core/stack.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp.hpp"

using namespace pelko;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// Entries ending in '/' are made as folders, the others as empty files.
void populate(const fs::path& root, const Names& entries) {
  for (const auto& e : entries) {
    if (e.ends_with('/'))
      fs::create_directories(root / e);
    else
      write_text(root / e, "");
  }
}

}  // namespace

TEST(DetectStack, MarkerTable) {
  struct Case {
    Names entries;
    Names stacks;
  };
  // The names come in the detector's order, not that of the entries: package.json, Cargo.toml and
  // Makefile give c, rust, web. Several markers of one stack give its name once, and case matters.
  const Case cases[] = {
      {{}, {}},
      {{"package.json", "Cargo.toml", "Makefile"}, {"c", "rust", "web"}},
      {{"CMakeLists.txt", "Makefile", "meson.build"}, {"c"}},
      {{"migrations/"}, {"sql"}},
      {{"notebooks/"}, {"data"}},
      {{"Board.kicad_sch"}, {"kicad"}},
      {{"Board.KICAD_SCH"}, {}},
      {{"settings.gradle"}, {}},
      {{"settings.gradle.kts"}, {"android"}},
      {{"src/go.mod"}, {}},
      {{"board.ioc"}, {"embedded"}},
      {{"board.IOC", "ioc", ".ioc", "x.ioc.bak"}, {}},
      {{"cubemx.ioc/"}, {"embedded"}},  // a folder counts too
      {{"analysis.ipynb", "schema.sql"}, {"sql", "data"}},
      {{"go.mod", "requirements.txt", "sdkconfig", "pcb.kicad_pro", "compose.yml", "dvc.yaml"},
       {"go", "python", "embedded", "kicad", "backend", "data"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    populate(dir.path(), c.entries);
    EXPECT_EQ(memory::detect_stack(dir.path()), c.stacks)
        << ::testing::PrintToString(c.entries);
  }
}

TEST(DetectStack, LinksAreFollowed) {
  TempDir dir;
  write_text(dir / "real.toml", "");
  fs::create_symlink(dir / "real.toml", dir / "Cargo.toml");
  // This link points to nothing, and the result without "go" shows that such a marker does not
  // count.
  fs::create_symlink(dir / "nowhere", dir / "go.mod");
  EXPECT_EQ(memory::detect_stack(dir.path()), Names{"rust"});
}

TEST(DetectStack, MissingFolderGivesNothing) {
  TempDir dir;
  EXPECT_TRUE(memory::detect_stack(dir / "absent").empty());
}

TEST(DetectStack, UnlistableRootKeepsNamedMarkers) {
  // Root reads any folder: the case can only be shown as another user.
  if (geteuid() == 0) GTEST_SKIP() << "root can list any folder";
  TempDir dir;
  populate(dir.path(), {"go.mod", "board.ioc", "nb.ipynb"});
  chmod(dir.path().c_str(), 0100);  // search, no read
  // A fixed name such as go.mod can still be looked up, but finding *.ioc or *.ipynb needs a
  // listing, so those two stacks are missing.
  auto stacks = memory::detect_stack(dir.path());
  // The rights come back before the check, since emptying the folder needs them.
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(stacks, Names{"go"});
}
