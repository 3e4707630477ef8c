/*
 * Exercises the file helpers on real temporary folders: atomic replacement, appending, exclusive
 * creation, removal of leftovers, shortening of names, and access to paths below a base folder.
 * That access comes in two kinds, one that refuses any link on the way and one that follows links
 * while they stay below the base. Three tests share the Below layout, each with its own copy, and
 * its files outside the base show whether a read or write escaped.
 */
#include "core/base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "support/errors.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::TempDir;

TEST(Files, AtomicWriteSetsModeAndLeavesNoTemporary) {
  TempDir dir;
  auto p = dir / "key.der";
  // The umask belongs to the whole process, so the old one is put back right after the call that
  // needs it.
  mode_t old = umask(077);
  files::write_atomic(p, "one", 0644);
  umask(old);
  // Replaces the first file: both the contents and the mode checked below come from this call.
  files::write_atomic(p, "two", 0600);
  EXPECT_EQ(files::read(p), "two");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry in the folder means that neither write left its temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Files, WritesNeverFollowALinkAtTheFinalComponent) {
  TempDir dir;
  auto outside = dir / "outside";
  test::write_text(outside, "keep");
  std::filesystem::create_symlink(outside, dir / "history.jsonl");
  EXPECT_THROW(files::append_line(dir / "history.jsonl", "x"), Error);
  // The name is taken, even if only by a link, so this reports false instead of writing through
  // it.
  EXPECT_FALSE(files::create_exclusive(dir / "history.jsonl", "x"));
  std::filesystem::create_symlink(outside, dir / "team.json");
  // An atomic write replaces the link itself with a regular file, so the link's old target keeps
  // its text.
  files::write_atomic(dir / "team.json", "new");
  EXPECT_EQ(files::read(outside), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "team.json"));
}

TEST(Files, AppendsWholeLinesAndCreatesExclusively) {
  TempDir dir;
  auto p = dir / "h.jsonl";
  files::append_line(p, "a");
  files::append_line(p, "b");
  EXPECT_EQ(files::read(p), "a\nb\n");
  EXPECT_TRUE(files::create_exclusive(dir / "u", "1"));
  // A taken name is an ordinary answer here, not an error, and the first contents stay.
  EXPECT_FALSE(files::create_exclusive(dir / "u", "2"));
  EXPECT_EQ(files::read(dir / "u"), "1");
  EXPECT_FALSE(files::read_if_exists(dir / "none"));
  try {
    files::read(dir / "none");
    FAIL();
  } catch (const Error& e) {
    // The last entry of the chain is the innermost cause, the system's own text.
    EXPECT_EQ(e.chain().back(), "No such file or directory");
  }
}

TEST(Files, PresentIsFalseOnlyForWhatDoesNotExist) {
  TempDir dir;
  // Also serves as a false parent below: a path through a regular file fails as "not a directory",
  // which differs from "does not exist".
  test::write_text(dir / "file", "x");
  ::symlink("loop", (dir / "loop").c_str());
  EXPECT_TRUE(files::present(dir / "file"));
  EXPECT_FALSE(files::present(dir / "missing"));
  // A path through a file, or a link that never ends, cannot be examined: that is no
  // "missing", it is a failure.
  EXPECT_THROW(files::present(dir / "file" / "below"), Error);
  // The link names itself, so resolving it gives up with an error instead of an answer.
  EXPECT_THROW(files::present(dir / "loop"), Error);
}

TEST(Files, OnlyTheAtomicWritersOwnLeftoversAreRemoved) {
  TempDir dir;
  // A leftover is a non-empty name, ".tmp-" and exactly twelve lowercase hexadecimal digits.
  const char* leftovers[] = {"workspace.json.tmp-0123456789ab", "current.tmp-a1b2c3d4e5f6"};
  // Each name misses the pattern in one way: no suffix, eleven digits, capitals, nothing before
  // the suffix, thirteen digits, a "g", an underscore. The last one matches but lies in a
  // subfolder, which is not searched.
  const char* kept[] = {
      "workspace.json",     "notes.tmp-0123456789a", "x.tmp-0123456789AB",
      ".tmp-0123456789ab",  "x.tmp-0123456789abc",   "x.tmp-0123456789ag",
      "x.tmp_0123456789ab", "sub/y.tmp-0123456789ab",
  };
  for (const char* name : leftovers) test::write_text(dir / name, "half");
  for (const char* name : kept) test::write_text(dir / name, "keep");
  test::write_text(dir / "outside", "keep");
  // The link and the folder below have matching names and must stay as well: only regular files
  // are removed.
  std::filesystem::create_symlink(dir / "outside", dir / "link.tmp-0123456789ab");
  std::filesystem::create_directory(dir / "d.tmp-0123456789ab");

  files::remove_temporaries(dir.path());
  for (const char* name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const char* name : kept) EXPECT_EQ(test::read_text(dir / name), "keep") << name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.tmp-0123456789ab"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d.tmp-0123456789ab"));
  files::remove_temporaries(dir / "missing");  // nothing to do, no failure
}

TEST(Files, ANameIsShortenedOnACharacterBoundaryKeepingItsExtension) {
  // Each é takes two bytes in UTF-8, so this is 400 bytes long. The limits below count bytes, not
  // letters.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  // With a limit of 241, ".png" takes 4 bytes and leaves 237, which would split a letter, so 236
  // are kept; 240 gives the same name. An extension that cannot fit is cut like the rest: "a." and
  // 98 letters make 100.
  struct Case {
    std::string name;
    std::size_t max;
    std::string fitted;
  } cases[] = {
      {"plan.bin", 8, "plan.bin"},
      {accented + ".png", 241, accented.substr(0, 236) + ".png"},  // no half letter
      {accented + ".png", 240, accented.substr(0, 236) + ".png"},
      {"a." + std::string(300, 'b'), 100, "a." + std::string(98, 'b')},  // too long to keep
      {"." + std::string(300, 'b'), 10, "." + std::string(9, 'b')},
      {accented, 5, "éé"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::fit_name(c.name, c.max), c.fitted) << c.max;
}

// A project lays out: "memory/decisions.md" and "notes.md" regular, "agents" a folder link,
// "memory/cr/x.md" and "memory/link.md" file links, "pipe" a fifo, "memory" a folder.
struct Below {
  TempDir dir;
  // Must be declared after `dir`, since members are initialised in the order of their declaration.
  std::filesystem::path base = dir / "project";

  Below() {
    namespace fs = std::filesystem;
    // "secret" and "elsewhere" lie beside the project, not below it, so the links to them lead out
    // of the base.
    test::write_text(dir / "secret", "the user's own");
    fs::create_directories(dir / "elsewhere");
    test::write_text(dir / "elsewhere/chef.md", "the user's own");
    test::write_text(base / "memory/decisions.md", "0123456789");
    test::write_text(base / "notes.md", "notes");
    fs::create_directories(base / "memory/cr");
    fs::create_symlink(dir / "secret", base / "memory/cr/x.md");
    fs::create_symlink("decisions.md", base / "memory/link.md");  // even one staying inside
    fs::create_symlink(dir / "elsewhere", base / "agents");
    ::mkfifo((base / "pipe").c_str(), 0600);
  }
};

TEST(Files, ARegularFileBelowAFolderIsReadThroughRealFoldersOnly) {
  Below b;
  // Three outcomes: the text, nothing for a missing file or folder, or an error. "memory" and
  // "pipe" exist but are not regular files; a plain blocking open of the fifo would hang the test,
  // waiting for a writer.
  struct Case {
    const char* relative;
    std::size_t limit;
    std::optional<std::string> text;
    // Written without the base folder, which differs from run to run and is put in front at the
    // comparison.
    std::string error;  // the message of what is thrown, or empty
  } cases[] = {
      {"memory/decisions.md", std::string::npos, "0123456789", ""},
      {"memory/decisions.md", 4, "0123", ""},
      {"./memory/decisions.md", std::string::npos, "0123456789", ""},
      {"memory/none.md", std::string::npos, std::nullopt, ""},
      {"none/decisions.md", std::string::npos, std::nullopt, ""},
      {"memory/cr/x.md", std::string::npos, std::nullopt,
       "/memory/cr/x.md est un lien symbolique"},
      {"memory/link.md", std::string::npos, std::nullopt, "/memory/link.md est un lien symbolique"},
      {"agents/chef.md", std::string::npos, std::nullopt, "/agents est un lien symbolique"},
      {"notes.md/x", std::string::npos, std::nullopt, "/notes.md n'est pas un dossier"},
      {"memory", std::string::npos, std::nullopt, "/memory"},
      {"pipe", std::string::npos, std::nullopt, "/pipe"},
      {"../secret", std::string::npos, std::nullopt, "/.. sort de " + b.base.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    std::string error;
    std::optional<std::string> text;
    try {
      text = files::read_regular(b.base, c.relative, c.limit);
    } catch (const files::LinkFound& e) {
      error = e.message();
      // link() is the component that is a link, not the path asked for: "agents/chef.md" reports
      // the "agents" folder.
      EXPECT_EQ(e.message(), e.link().string() + " est un lien symbolique");
    } catch (const Error& e) {
      error = e.message();
    }
    // When the read threw, `text` was not assigned and must match the empty optional of that row.
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(error, c.error.empty() ? "" : b.base.string() + c.error);
  }
  // A base folder that does not exist counts as nothing to read, not as a failure.
  EXPECT_EQ(files::read_regular(b.dir / "none", "notes.md"), std::nullopt);
}

// Resolved by the kernel below a folder: links are followed, each from its own folder, while
// they stay there (an absolute one never does). A write lands on the file the links lead to,
// and they stay; one that would leave the folder, or reach no file, writes nothing.
TEST(Files, LinksBelowAFolderAreFollowedWhileTheyStayThere) {
  namespace fs = std::filesystem;
  Below b;
  fs::create_symlink("memory", b.base / "mem");
  // Two links in a row: "../link.md" is taken from memory/cr and gives memory/link.md, whose own
  // target "decisions.md" is then taken from memory.
  fs::create_symlink("../link.md", b.base / "memory/cr/chain.md");
  // Its target lies inside the base, but an absolute link is still refused.
  fs::create_symlink(b.base / "notes.md", b.base / "absolute.md");
  fs::create_symlink("none.md", b.base / "dangling.md");
  const std::string out = " sort de " + b.base.string();
  struct Case {
    const char* relative;
    bool found;         // reads memory/decisions.md, and a write lands there
    std::string error;  // of a read and a write, after the whole path
  } cases[] = {
      {"memory/decisions.md", true, ""}, {"memory/link.md", true, ""},
      {"mem/decisions.md", true, ""},    {"memory/cr/chain.md", true, ""},
      {"memory/cr/x.md", false, out},    {"agents/chef.md", false, out},
      {"absolute.md", false, out},       {"../secret", false, out},
      {"dangling.md", false, " mène à un fichier absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string shown = (b.base / c.relative).string();
    // Read afresh for each row, because every row that is found overwrites the file: the next one
    // must read what the previous one wrote.
    const std::string before = test::read_text(b.base / "memory/decisions.md");
    const std::string wrote = std::string("by ") + c.relative;
    std::optional<std::string> text;
    std::string read_error = test::error_of([&] {
      if (auto read = files::read_beneath(b.base, c.relative)) text = read->bytes;
    });
    std::string write_error =
        test::error_of([&] { files::write_beneath(b.base, c.relative, wrote); });
    if (c.found) {
      EXPECT_EQ(text, before);
      EXPECT_EQ(read_error, "no error");
      EXPECT_EQ(write_error, "no error");
      EXPECT_EQ(test::read_text(b.base / "memory/decisions.md"), wrote);
    } else {
      EXPECT_EQ(text, std::nullopt);
      EXPECT_EQ(write_error, shown + c.error);
      // The read's error is compared only for paths that leave the folder. For the dangling link
      // the test asks just that no text comes back.
      if (c.error == out) {
        EXPECT_EQ(read_error, shown + c.error);
      }
    }
  }
  EXPECT_TRUE(fs::is_symlink(b.base / "memory/link.md"));
  EXPECT_TRUE(fs::is_symlink(b.base / "memory/cr/chain.md"));
  // The write through the dangling link must not have created its target.
  EXPECT_FALSE(fs::exists(b.base / "none.md"));
  EXPECT_EQ(test::read_text(b.dir / "secret"), "the user's own");
  EXPECT_EQ(test::read_text(b.dir / "elsewhere/chef.md"), "the user's own");
  // Without a link, a missing file is made; a folder is found and listed the same way.
  files::write_beneath(b.base, "memory/new.md", "new");
  // Written through the real folder and read back through the "mem" link, so both lead to the same
  // file.
  EXPECT_EQ(files::read_beneath(b.base, "mem/new.md")->bytes, "new");
  // The kind is that of the folder the link leads to, not of the link.
  EXPECT_EQ(files::find_beneath(b.base, "mem")->kind, S_IFDIR);
  EXPECT_EQ(files::list_beneath(b.base, "mem"),
            (std::vector<std::string>{"cr", "decisions.md", "link.md", "new.md"}));
  EXPECT_EQ(files::find_beneath(b.base, "gone"), std::nullopt);
  EXPECT_EQ(test::error_of([&] { files::list_beneath(b.base, "agents"); }),
            (b.base / "agents").string() + out);
}

TEST(Files, AFolderBelowIsListedThroughRealFoldersWithoutFollowingItsEntries) {
  Below b;
  // x.md is a link leading outside, but listing gives its name without looking behind it.
  EXPECT_EQ(files::list_real_dir(b.base, "memory/cr"), std::vector<std::string>{"x.md"});
  EXPECT_EQ(files::list_real_dir(b.base, "memory"),
            (std::vector<std::string>{"cr", "decisions.md", "link.md"}));
  // A missing folder gives nothing, while a link in the path is an error.
  EXPECT_EQ(files::list_real_dir(b.base, "memory/none"), std::nullopt);
  EXPECT_EQ(test::error_of([&] { files::list_real_dir(b.base, "agents"); }),
            (b.base / "agents").string() + " est un lien symbolique");
  // The writers' checks walk the same way.
  EXPECT_EQ(test::error_of([&] { files::make_real_dirs(b.base, "agents/new"); }),
            (b.base / "agents").string() + " est un lien symbolique");
  // Creates the missing folder and returns its full path. The refused call above must have made
  // nothing behind the link, which the last check confirms.
  EXPECT_EQ(files::make_real_dirs(b.base, "memory/cr/2026"), b.base / "memory/cr/2026");
  EXPECT_TRUE(std::filesystem::is_directory(b.base / "memory/cr/2026"));
  EXPECT_FALSE(std::filesystem::exists(b.dir / "elsewhere/new"));
}
