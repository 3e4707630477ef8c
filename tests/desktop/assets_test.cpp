/*
 * Checks the path from a folder of web files to what the window is served. gen::pack_folder
 * compresses the files and hashes their scripts, view turns that pack into an AssetSet, and
 * lookup, serve and decompress then work on the set. Expected values come from the files on disk
 * or from literal texts. Tests that need files build their own WebFolder, so they can run in any
 * order. The last test makes the same comparison between the set compiled into the binary and the
 * source tree's ui folder.
 */
#include "desktop/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/gen/asset_pack.hpp"
#include "support/temp.hpp"

using namespace pelko;
using namespace pelko::assets;
using pelko::test::read_text;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

// A browser hashes a script's text after parsing, so the extracted text has to match it byte for
// byte: "\r\n" and a lone "\r" both become "\n", and a single space still counts as a script. Tag
// names match in any case but only as a whole, so <scripts> and <scripty> give nothing.
TEST(AssetGenerator, InlineScriptsAreTheNonEmptyScriptTexts) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  } cases[] = {
      {"<script src=\"app.js\"></script>", {}},
      {"<SCRIPT>a()</SCRIPT><script type='module'>b()</script >", {"a()", "b()"}},
      {"<script data-x=\"a>b\">c()</script>", {"c()"}},  // '>' inside a quoted attribute
      {"<!-- <script>old()</script> --><script>new()</script>", {"new()"}},
      {"<scripts>x</scripts><scripty>y</script>", {}},
      {"<script>\r\nline()\r</script>", {"\nline()\n"}},  // as the parser sees it
      {"<script> </script>", {" "}},
      {"<script>unclosed()", {"unclosed()"}},
      {"<p>no script</p>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(gen::inline_scripts(c.html), c.scripts);
  }
}

// The single quotes belong to the returned text, because a policy writes a hash source with them
// and serve puts it in unchanged.
TEST(AssetGenerator, HashSourcesAndBase64) {
  // SHA-256 of "" and of "abc", as every CSP implementation writes them.
  EXPECT_EQ(gen::hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(gen::hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // Two bytes are 16 bits, which fill three base64 digits and leave one "=" of padding.
  EXPECT_EQ(gen::base64("ab"), "YWI=");
  EXPECT_EQ(gen::base64(""), "");
}

namespace {

// A small web folder: a page with an inline script in a comment and one real, a script
// file, a style sheet and a nested page.
struct WebFolder {
  TempDir dir;
  WebFolder() {
    write_text(dir / "index.html", "<!doctype html><script src=\"app.js\"></script>");
    // The accented letter puts text outside ASCII through both the hashing and the compression.
    write_text(dir / "app.js", "console.log('é');\n");
    write_text(dir / "style.css", "body{}");
    write_text(dir / "preview/index.html",
               "<!-- <script>no()</script> --><script>window.stub = 1;</script>");
    write_text(dir / "preview/shell-stub.js", "window.PelkoShell = {};");
  }
};

// The size stored beside the compressed bytes is that of the original file. Callers keep the pack
// in a local variable next to the set, so the set stays usable even where it only refers to the
// pack's data.
AssetSet view(const gen::Pack& pack) {
  AssetSet set;
  for (const auto& f : pack.files) set.files.push_back({f.path, f.compressed, f.bytes.size()});
  set.global_hashes = pack.global_hashes;
  set.page_hashes = pack.page_hashes;
  return set;
}

// Keeps the set's own order, so comparing the result checks the sorting as well as the names.
std::vector<std::string> paths(const AssetSet& set) {
  std::vector<std::string> out;
  for (const auto& f : set.files) out.push_back(f.path);
  return out;
}

}  // namespace

TEST(AssetGenerator, PacksEveryFileWithItsHashes) {
  WebFolder web;
  gen::Pack pack = gen::pack_folder(web.dir.path());
  AssetSet set = view(pack);
  EXPECT_EQ(paths(set), (std::vector<std::string>{"/app.js", "/index.html", "/preview/index.html",
                                                  "/preview/shell-stub.js", "/style.css"}));
  for (const auto& f : set.files) {
    // substr(1) drops the leading slash: joining a folder with "/app.js" would give the absolute
    // path "/app.js" and lose the folder.
    EXPECT_EQ(decompress(f), read_text(web.dir.path() / f.path.substr(1))) << f.path;
    EXPECT_NE(f.brotli, read_text(web.dir.path() / f.path.substr(1))) << "stored compressed";
  }
  // The .js files give the global hashes, in path order: /app.js comes before
  // /preview/shell-stub.js.
  EXPECT_EQ(set.global_hashes, (std::vector<std::string>{gen::hash_source("console.log('é');\n"),
                                                         gen::hash_source("window.PelkoShell = {};")}));
  // A page without inline scripts still has an entry, an empty one; with the preview page that
  // makes the two counted below.
  EXPECT_EQ(set.page_hashes.at("/index.html"), std::vector<std::string>{});
  EXPECT_EQ(set.page_hashes.at("/preview/index.html"),
            std::vector<std::string>{gen::hash_source("window.stub = 1;")});
  EXPECT_EQ(set.page_hashes.size(), 2u);
}

TEST(AssetGenerator, SourceEmbedsTheBytes) {
  WebFolder web;
  std::string source = gen::assets_source(gen::pack_folder(web.dir.path()));
  EXPECT_NE(source.find("const AssetSet& embedded()"), std::string::npos);
  // Every byte escaped: no quote or newline of a file can end a literal.
  EXPECT_EQ(source.find("console.log"), std::string::npos);
  EXPECT_EQ(gen::assets_source(gen::pack_folder(web.dir.path())), source) << "deterministic";
}

// Bytes that are no valid stream have to end in an exception, not in a short or empty body that
// could be served.
TEST(AssetGenerator, DamagedStreamIsRefused) {
  Asset broken{"/x.js", "not brotli", 5};
  EXPECT_THROW(decompress(broken), std::exception);
}

// An exact path wins; "/preview" finds the index.html inside that folder and "/index" finds the
// page with .html added. Whatever else fails to match gets /index.html, including "/APP.JS", since
// case counts. The leading slash may be left out.
TEST(AssetLookup, FallsBackToIndex) {
  WebFolder web;
  gen::Pack pack = gen::pack_folder(web.dir.path());
  AssetSet set = view(pack);
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},           {"/", "/index.html"},
      {"/app.js", "/app.js"},        {"/preview/index.html", "/preview/index.html"},
      {"/preview", "/preview/index.html"}, {"/index", "/index.html"},
      {"/missing.js", "/index.html"}, {"app.js", "/app.js"},
      {"/APP.JS", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(set, c.request).path, c.served) << c.request;
}

TEST(AssetLookup, HtmlGoesOutWithItsPolicy) {
  WebFolder web;
  gen::Pack pack = gen::pack_folder(web.dir.path());
  AssetSet set = view(pack);
  const std::string base = "default-src 'self'; img-src 'self' data:";
  std::string globals = set.global_hashes[0] + " " + set.global_hashes[1];

  Served index = serve(set, base, "/missing");
  EXPECT_EQ(index.mime, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<!doctype html><script src=\"app.js\"></script>");
  EXPECT_EQ(index.policy, base + "; script-src 'self' " + globals);

  Served preview = serve(set, base, "/preview");
  // The page's own hashes come before the global ones. Only HTML carries a policy, as the script
  // below shows.
  EXPECT_EQ(preview.policy,
            base + "; script-src 'self' " + set.page_hashes.at("/preview/index.html")[0] + " " + globals);

  Served script = serve(set, base, "/app.js");
  EXPECT_EQ(script.mime, "text/javascript; charset=utf-8");
  EXPECT_FALSE(script.policy.has_value());
  EXPECT_EQ(serve(set, base, "/style.css").mime, "text/css; charset=utf-8");
}

// Without a script-src directive one is appended, starting with 'self'; an existing one gets
// 'self' in front if it lacks it and the hashes at its end. script-src-elem is a different
// directive and does not count. With no sources the policy comes back unchanged, down to its
// trailing "; ".
TEST(AssetLookup, ScriptSourcesJoinTheScriptDirective) {
  struct Case {
    const char* policy;
    std::vector<std::string> sources;
    const char* result;
  } cases[] = {
      {"default-src 'self'", {"'sha256-a'"}, "default-src 'self'; script-src 'self' 'sha256-a'"},
      {"default-src 'self'; script-src 'unsafe-eval'", {"'sha256-a'", "'sha256-b'"},
       "default-src 'self'; script-src 'self' 'unsafe-eval' 'sha256-a' 'sha256-b'"},
      {"script-src 'self' https:; img-src data:", {"'sha256-a'"},
       "script-src 'self' https: 'sha256-a'; img-src data:"},
      {"script-src-elem 'none'", {"'sha256-a'"}, "script-src-elem 'none'; script-src 'self' 'sha256-a'"},
      {"default-src 'self'; ", {}, "default-src 'self'; "},
  };
  for (const auto& c : cases) EXPECT_EQ(with_script_sources(c.policy, c.sources), c.result) << c.policy;
}

TEST(EmbeddedAssets, HoldTheInterfaceFolder) {
  const AssetSet& set = embedded();
  ASSERT_NE(set.find("/index.html"), nullptr);
  EXPECT_EQ(decompress(*set.find("/index.html")), read_text(fs::path(PELKO_SOURCE_DIR) / "ui/index.html"));
  std::vector<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(PELKO_SOURCE_DIR) / "ui"))
    if (e.is_regular_file()) {
      std::string rel = "/" + fs::relative(e.path(), fs::path(PELKO_SOURCE_DIR) / "ui").generic_string();
      on_disk.push_back(rel);
      if (rel.ends_with(".js")) {
        // Only the presence of the hash is checked here, not its position.
        auto h = gen::hash_source(read_text(e.path()));
        EXPECT_NE(std::find(set.global_hashes.begin(), set.global_hashes.end(), h), set.global_hashes.end()) << rel;
      }
    }
  // Directory iteration has no fixed order, while the embedded set is sorted by path.
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(paths(set), on_disk);
}
