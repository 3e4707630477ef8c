/*
 * Requests stored interface pages by path and checks the status, body and headers of the answer. A
 * path holds a workspace id and a version number, and the number selects a file under
 * `.pelko/ui-versions` in the workspace folder. Paths that don't lead to a readable page all get
 * one fixed 404 page.
 */
#include "desktop/ui_page.hpp"

#include <gtest/gtest.h>

#include "core/core.hpp"
#include "core/ui.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::TempDir;
using pelko::test::write_text;

namespace {

constexpr const char* kNotFound = "<body>Interface introuvable</body>";

// The Core works inside `dir`, so `dir` is declared first and removed last.
struct Fixture {
  TempDir dir;
  Core core = Core::create(dir / "config", 7777);
  std::string id;
  Fixture() {
    std::filesystem::create_directories(dir / "app");
    id = core.add_workspace(dir / "app", "personal").id;
    write_text(dir / "app/.pelko/ui-versions/3.html", "<body>v3 é</body>");
    // The bytes ff and fe never occur in UTF-8: version 7 is on disk, yet it must be answered as
    // not found.
    write_text(dir / "app/.pelko/ui-versions/7.html", "\xff\xfe not text");
  }
};

}  // namespace

TEST(ServeUiPage, PathsThatNameAStoredVersion) {
  Fixture f;
  const std::string& w = f.id;
  // The separator may be a slash or its escape in either case, and the leading slash may be
  // missing or doubled. The number is read as a value, not as a file name: "+3" and "003" both
  // open 3.html.
  for (const std::string& path : std::vector<std::string>{"/" + w + "%2F3", "/" + w + "%2f3", "/" + w + "/3", "//" + w + "/3",
                                  "/" + w + "/+3", "/" + w + "/003", w + "/3"}) {
    SCOPED_TRACE(path);
    HttpResponse r = serve_ui_page(f.core, path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ui::render("<body>v3 é</body>"));
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Security-Policy", std::string(kUiPagePolicy)}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  }
  // The header is compared with this same constant, so only the length here would reveal that the
  // policy text had changed.
  EXPECT_EQ(kUiPagePolicy.size(), 133u);
}

TEST(ServeUiPage, EverythingElseIsTheSameNotFoundPage) {
  Fixture f;
  const std::string& w = f.id;
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold. "%252F" decodes once to "%2F" and
  // isn't decoded again, so that path has no separator. Version 4 has no file, and version 7 isn't
  // text.
  for (const std::string& path : std::vector<std::string>{
           "/" + w + "/-3", "/" + w + "/3a", "/" + w + "/3/extra", "/" + w + "/", "/" + w + "/4294967296",
        "/" + w + "/ 3", "/" + w + "/+", "/" + w + "3", "/%2F3", "/unknown/3", "/" + w + "/4",
        "/" + w + "/7", "/", "", "/" + w + "%252F3"}) {
    SCOPED_TRACE(path);
    HttpResponse r = serve_ui_page(f.core, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
    EXPECT_EQ(r.body.size(), 34u);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(r.headers[1].second, "text/html; charset=utf-8");
  }
}

TEST(ServeUiPage, ReadsTheFileAtEachRequest) {
  Fixture f;
  std::string path = "/" + f.id + "%2F3";
  // The path stays the same while the file changes and then disappears, so a page kept in memory
  // would fail both checks.
  write_text(f.dir / "app/.pelko/ui-versions/3.html", "<body>edited</body>");
  EXPECT_EQ(serve_ui_page(f.core, path).body, ui::render("<body>edited</body>"));
  std::filesystem::remove(f.dir / "app/.pelko/ui-versions/3.html");
  EXPECT_EQ(serve_ui_page(f.core, path).status, 404);
}
