/*
 * These tests drive a `UiStore` over temporary folders, then the functions that wrap a page for
 * display. The store holds no page text between calls as far as the tests rely on it: they put
 * files on disk, call `publish_if_changed`, and read the result back through `versions`, `latest`,
 * `html` or the files themselves. A page becomes a numbered file in the history when it passes
 * validation and differs from the newest version. The rendering tests compare whole strings, so
 * the position and the order of the injected tags both count.
 */
#include "core/ui.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/security.hpp"
#include "support/errors.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::error_of;
using pelko::test::read_text;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

const std::string kPage = "<!doctype html><body>bonjour</body>";

// A store over its own temporary folder. The members' order matters: `store` is built from
// `dir.path()`, so `dir` has to come first, and it is destroyed last.
struct Project {
  TempDir dir;
  UiStore store{dir.path()};

  // Changes the page only; nothing enters the history until the test calls `publish_if_changed`.
  void edit(const std::string& text) {
    fs::create_directories(store.page().parent_path());
    write_text(store.page(), text);
  }
  // Writes a history file directly, past validation and pruning, so a test can start from any
  // number, even 0 or 4294967295, and from text that a publication would refuse.
  void store_version(std::uint32_t n, const std::string& text) {
    fs::create_directories(store.history());
    write_text(store.history() / (std::to_string(n) + ".html"), text);
  }
  // Keeps the order `versions` gives, which lets the tests check that it is ascending by number
  // and not by file name.
  std::vector<std::uint32_t> numbers() const {
    std::vector<std::uint32_t> out;
    for (const auto& v : store.versions()) out.push_back(v.version);
    return out;
  }
};

// Drops the returned version: "no error" covers both a publication and an unchanged or absent
// page. Callers that need to tell them apart also look at `numbers`.
std::string publish_error(const UiStore& store) {
  try {
    store.publish_if_changed();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

}  // namespace

TEST(UiStore, PathsAndNothingStored) {
  Project p;
  EXPECT_EQ(p.store.page(), p.dir / ".pelko" / "ui" / "index.html");
  EXPECT_EQ(p.store.history(), p.dir / ".pelko" / "ui-versions");
  EXPECT_EQ(p.store.publish_if_changed(), std::nullopt);
  EXPECT_TRUE(p.store.versions().empty());
  EXPECT_EQ(p.store.latest(), std::nullopt);
  // None of the calls above may create a folder in a project that has no page.
  EXPECT_FALSE(fs::exists(p.dir / ".pelko"));
}

TEST(UiStore, FirstPublicationThenNoChange) {
  Project p;
  p.edit(kPage);
  auto v = p.store.publish_if_changed();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 1u);
  EXPECT_EQ(v->hash, security::hash(kPage));
  EXPECT_EQ(v->bytes, kPage.size());
  struct stat st;
  ASSERT_EQ(stat((p.store.history() / "1.html").c_str(), &st), 0);
  // The publication time is the history file's modification time in milliseconds: 5 s and
  // 250,000,000 ns give 5250. The seconds are widened before they are multiplied.
  EXPECT_EQ(v->published_at, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000);
  EXPECT_EQ(read_text(p.store.history() / "1.html"), kPage);
  EXPECT_EQ(p.store.latest(), v);
  EXPECT_EQ(p.store.publish_if_changed(), std::nullopt);
  EXPECT_EQ(p.numbers(), (std::vector<std::uint32_t>{1}));
}

TEST(UiStore, ValidationBeforeAnythingIsWritten) {
  struct Case {
    std::string page;
    std::string error;  // "no error" when accepted
  };
  // The limit is 2097152 bytes and is inclusive. Swapping five bytes for the five of "<main" keeps
  // the length while making the page displayable, so `big` is accepted and one more byte is
  // refused.
  std::string big(ui::kMaxPageBytes, 'x');
  big.replace(0, 5, "<main");
  const Case cases[] = {
      {"", "la page est vide"},
      {big, "no error"},
      {big + "x", "la page dépasse 2 Mo (2097153 octets)"},
      {"<div>\xff</div>", "la page n'est pas en UTF-8"},
      {"<p>rien à voir</p>", "la page ne contient pas de HTML affichable"},
      {"<DIV>EN CAPITALES</DIV>", "no error"},
      {"<MAIN>", "no error"},
      {"<bodyguard>", "no error"},  // a plain substring test
      {"<d\xc4\xb0v>", "la page ne contient pas de HTML affichable"},  // İ lowers to i + dot
  };
  for (const Case& c : cases) {
    // Cut to 30 bytes because two of the pages are about 2 MB long.
    SCOPED_TRACE(c.page.substr(0, 30));
    // A new project for each case, so that the history holds exactly one version after an accepted
    // page and none after a refused one.
    Project p;
    p.edit(c.page);
    EXPECT_EQ(publish_error(p.store), c.error);
    EXPECT_EQ(p.numbers().size(), c.error == "no error" ? 1u : 0u);
  }
}

// An earlier valid version does not turn an emptied page into "nothing to publish": it is still an
// error.
TEST(UiStore, EmptyPageFailsWhateverTheHistory) {
  Project p;
  p.store_version(4, "<div>quatre</div>");
  p.edit("");
  EXPECT_EQ(publish_error(p.store), "la page est vide");
}

TEST(UiStore, OnlyTheNewestVersionCounts) {
  Project p;
  p.edit("<div>a</div>");
  p.store.publish_if_changed();
  p.edit("<div>b</div>");
  p.store.publish_if_changed();
  p.edit("<div>a</div>");
  // The text equals version 1, but the comparison is with version 2, so going back to an older
  // text makes version 3.
  auto v = p.store.publish_if_changed();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 3u);
  EXPECT_EQ(p.store.html(3), "<div>a</div>");
}

TEST(UiStore, KeepsTheNewestThirty) {
  Project p;
  // The thirty files fill the history exactly; publishing the 31st has to remove version 1 and
  // leave 2 to 31.
  for (std::uint32_t n = 1; n <= 30; ++n) p.store_version(n, "<div>" + std::to_string(n));
  p.edit("<div>new</div>");
  auto v = p.store.publish_if_changed();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 31u);
  auto numbers = p.numbers();
  ASSERT_EQ(numbers.size(), 30u);
  EXPECT_EQ(numbers.front(), 2u);
  EXPECT_EQ(numbers.back(), 31u);
  EXPECT_FALSE(fs::exists(p.store.history() / "1.html"));
}

// A version's name is a decimal number that fits 32 bits, without sign or leading zero, followed
// by ".html". 4294967296 is one past the largest, and "077" would be a second spelling of 77.
TEST(UiStore, OnlyCanonicalHtmlNamesAreVersions) {
  Project p;
  p.store_version(10, "<div>ten</div>");
  p.store_version(2, "<div>two</div>");
  p.store_version(0, "<div>zero</div>");
  fs::create_directories(p.store.history());
  for (const char* stray : {"notes.html", "4294967296.html", "-3.html", "+7.html", "+7.txt",
                            "70.txt", "077.html", "99.htm", "98.html.bak", ".html"})
    write_text(p.store.history() / stray, "<div>stray</div>");
  fs::create_directories(p.store.history() / "8.html");  // not readable as bytes
  EXPECT_EQ(p.numbers(), (std::vector<std::uint32_t>{0, 2, 10}));
  auto latest = p.store.latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version, 10u);
  EXPECT_EQ(latest->bytes, 14u);

  // Strays neither number the next version nor count towards the thirty kept.
  for (std::uint32_t n = 11; n <= 38; ++n) p.store_version(n, "<div>" + std::to_string(n));
  p.edit("<div>new</div>");
  auto v = p.store.publish_if_changed();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 39u);
  EXPECT_EQ(p.numbers().size(), 30u);
  EXPECT_EQ(p.numbers().front(), 10u);
  EXPECT_TRUE(fs::exists(p.store.history() / "077.html"));
  EXPECT_TRUE(fs::exists(p.store.history() / "+7.html"));
}

TEST(UiStore, HtmlOfMissingOrInvalidVersions) {
  Project p;
  p.store_version(1, "<div>un</div>");
  // A lone 0xff byte is not UTF-8, so `html` answers for version 2 as it does for the absent
  // version 3.
  p.store_version(2, "\xff");
  EXPECT_EQ(p.store.html(1), "<div>un</div>");
  EXPECT_EQ(p.store.html(2), std::nullopt);
  EXPECT_EQ(p.store.html(3), std::nullopt);
}

TEST(UiStore, RestoreWritesTheOldTextAndPublishesItAnew) {
  Project p;
  for (std::uint32_t n = 1; n <= 7; ++n) p.store_version(n, "<div>" + std::to_string(n));
  try {
    p.store.restore(9);
    ADD_FAILURE() << "restored";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "version 9 introuvable");
  }
  // A failed restore must leave no page behind.
  EXPECT_FALSE(fs::exists(p.store.page()));

  p.store.restore(3);  // creates the page's folder
  EXPECT_EQ(read_text(p.store.page()), "<div>3");
  // Restoring changes the page alone. Its text differs from the newest version, 7, so the next
  // publication stores it as 8.
  auto v = p.store.publish_if_changed();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 8u);
  EXPECT_EQ(p.store.html(8), "<div>3");
}

// A project's files may come from anywhere: a link planted as a version, the page or either
// folder is never read through, and nothing is written through one.
TEST(UiStore, NothingIsReadOrWrittenThroughALink) {
  TempDir outside;
  write_text(outside / "secret.html", "<div>secret</div>");
  {
    Project p;
    p.store_version(1, "<div>un</div>");
    fs::create_symlink(outside / "secret.html", p.store.history() / "2.html");
    EXPECT_EQ(p.numbers(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(p.store.html(2), std::nullopt);
    EXPECT_THROW(p.store.restore(2), Error);
    fs::create_directories(p.store.page().parent_path());
    fs::create_symlink(outside / "secret.html", p.store.page());
    // A linked page counts as no page: nothing is published and no error is raised.
    EXPECT_EQ(p.store.publish_if_changed(), std::nullopt);
  }
  {
    Project p;
    p.store_version(1, "<div>un</div>");
    fs::create_symlink(outside.path(), p.store.page().parent_path());
    EXPECT_EQ(error_of([&] { p.store.restore(1); }),
              p.store.page().parent_path().string() + " est un lien symbolique");
    // A valid page behind the linked folder: if the link were followed, this text would be
    // published as version 2.
    write_text(outside / "index.html", kPage);
    EXPECT_EQ(p.store.publish_if_changed(), std::nullopt);
    EXPECT_EQ(p.numbers(), std::vector<std::uint32_t>{1});
  }
  {
    Project p;
    fs::create_directories(p.store.history().parent_path());
    fs::create_symlink(outside.path(), p.store.history());
    write_text(outside / "1.html", "<div>un</div>");
    EXPECT_TRUE(p.store.versions().empty());
    EXPECT_EQ(p.store.html(1), std::nullopt);
    p.edit(kPage);
    EXPECT_EQ(publish_error(p.store), p.store.history().string() + " est un lien symbolique");
    // The outside folder already holds "1.html", so a store that followed the link would write its
    // publication here.
    EXPECT_FALSE(fs::exists(outside / "2.html"));
  }
}

// Adding one to the largest 32-bit number would give 0, an older version. The publication has to
// fail and leave the history as it was.
TEST(UiStore, LargestNumberIsNotWrapped) {
  Project p;
  p.store_version(4294967295u, "<div>last</div>");
  p.edit("<div>next</div>");
  EXPECT_NE(publish_error(p.store), "no error");
  EXPECT_EQ(p.numbers(), (std::vector<std::uint32_t>{4294967295u}));
}

TEST(UiVersion, JsonKeyOrder) {
  EXPECT_EQ(json::compact(UiVersion{3, "h", 10, 20}.to_json()),
            R"({"version":3,"hash":"h","bytes":10,"publishedAt":20})");
}

// ---- Rendering ----

TEST(UiRender, PoliciesAndTheEmbeddedScript) {
  // Exact lengths, so an edit that lengthens or shortens a policy has to be repeated here.
  EXPECT_EQ(ui::kStaticPolicy.size(), 133u);
  EXPECT_EQ(ui::kRemotePolicy.size(), 200u);
  EXPECT_EQ(ui::bridge_script(), files::read(fs::path(PELKO_SOURCE_DIR) / "core/ui_bridge.js"));
}

TEST(UiRender, InjectionGoesAfterTheFirstPlainHeadTag) {
  const std::string injection =
      "<meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"" +
      std::string(ui::kStaticPolicy) + "\"><script>" + std::string(ui::bridge_script()) +
      "</script>";
  struct Case {
    std::string page;
    // A byte offset, not a count of characters: in the page with "été ☀" the tag ends at byte 24
    // but at character 20. It is 0 when there is no `<head>` without attributes.
    std::size_t at;  // where the injection lands
  };
  const Case cases[] = {
      {"<!doctype html><html><head><title>t</title></head><body></body></html>", 27},
      {"<HTML><HeAd><title>t</title>", 12},
      {"<head lang=\"fr\"><body>", 0},
      {"<!doctype html><body>sans tête</body>", 0},
      {"<head><head><body>", 6},
      {"<!-- été ☀ --><head><body>", 24},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(ui::render(c.page), c.page.substr(0, c.at) + injection + c.page.substr(c.at));
  }
  // A rendered page rendered again carries two (the second script then does nothing).
  std::string twice = ui::render(ui::render("<head><body>"));
  EXPECT_EQ(twice, "<head>" + injection + injection + "<body>");
}

// The flag has its own script ahead of the bridge because scripts run in document order. Unlike
// the static injection, this one has no charset tag.
TEST(UiRender, RemoteInjectionSetsRemoteModeBeforeTheBridge) {
  const std::string injection = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                std::string(ui::kRemotePolicy) +
                                "\"><script>window.__pelkoRemote=true;</script><script>" +
                                std::string(ui::bridge_script()) + "</script>";
  EXPECT_EQ(ui::render_remote("<!doctype html><Head></Head>"),
            "<!doctype html><Head>" + injection + "</Head>");
  EXPECT_EQ(ui::render_remote("<p>x</p>"), injection + "<p>x</p>");
}
