/*
 * Tests the feed functions one by one: building the endpoint from a server address, reading the
 * release document, checking it against the running version, and downloading the package. The
 * first two work on text alone. The check and the download are coroutines, which block_on runs to
 * their end against a local HTTPS server.
 */
#include "desktop/update/feed.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/update_fixture.hpp"

using namespace pelko;
using namespace pelko::update;
using pelko::test::block_on;
using pelko::test::display_of;
using pelko::test::HttpsServer;
using pelko::test::Json;

namespace {

const Semver kCurrent = *parse_semver("2.0.0");

std::string feed(Json doc) { return doc.dump(); }

// Where the download put the package and what it holds, read before the file is dropped.
pelko::async::awaitable<std::pair<std::filesystem::path, std::string>> fetched(
    FoundUpdate update, std::filesystem::path target) {
  // Both parameters are taken by value, so they live in the coroutine's own frame and can be moved
  // on from there.
  auto downloading = download(std::move(update), std::move(target));
  // Owns the file on disk and deletes it when this coroutine ends, so the path handed back names a
  // file that no longer exists.
  StagedFile package = co_await std::move(downloading);
  co_return std::pair{package.path(), pelko::test::read_text(package.path())};
}

}  // namespace

TEST(UpdateFeed, EndpointOnTheServerAddress) {
  // Surrounding blanks and trailing slashes are trimmed before the fixed path is added, while a
  // base path such as "/base" is kept.
  EXPECT_EQ(feed_endpoint("https://relay.example"), "https://relay.example/releases/desktop.json");
  EXPECT_EQ(feed_endpoint("  https://relay.example//\t"), "https://relay.example/releases/desktop.json");
  EXPECT_EQ(feed_endpoint("https://relay.example/base/"), "https://relay.example/base/releases/desktop.json");
  EXPECT_EQ(display_of([] { feed_endpoint("http://relay.example"); }),
            "The configured updater endpoint must use a secure protocol like `https`.");
  // The path is added before the address is parsed, which is why the message shows the joined
  // text.
  EXPECT_EQ(display_of([] { feed_endpoint("relay.example"); }),
            "relative URL without a base: relay.example/releases/desktop.json");
  EXPECT_EQ(display_of([] { feed_endpoint("https://"); }), "empty host: https:/releases/desktop.json");
}

TEST(UpdateFeed, ReadsTheReleaseForThisPlatform) {
  // Both leading "v"s are dropped from the version. The date comes back as written, with its
  // fraction and offset, not converted to UTC.
  auto top = read_feed(feed({{"version", "vv2.1.0"}, {"url", "https://h/p.tar.gz"}, {"signature", "c2ln"},
                             {"pub_date", "2026-01-02T03:04:05.5+01:00"}}));
  EXPECT_EQ(top.version, "2.1.0");
  EXPECT_EQ(top.notes, std::nullopt);
  EXPECT_EQ(top.url, "https://h/p.tar.gz");
  EXPECT_EQ(top.signature, "c2ln");
  EXPECT_EQ(top.date, "2026-01-02T03:04:05.5+01:00");

  Json entry = {{"url", "https://h/a"}, {"signature", "a"}};
  Json other = {{"url", "https://h/b"}, {"signature", "b"}};
  // `name` stands in for a missing `version`. The "linux-x86_64-appimage" entry wins over
  // "linux-x86_64", and over the top-level url as well.
  auto first = read_feed(feed({{"name", "3.0.0-rc.1"}, {"notes", "n"}, {"url", "https://h/top"},
                               {"platforms", {{"linux-x86_64", other}, {"linux-x86_64-appimage", entry}}}}));
  EXPECT_EQ(first.version, "3.0.0-rc.1");
  EXPECT_EQ(first.notes, "n");
  EXPECT_EQ(first.url, "https://h/a");
  // Without an entry for the AppImage the plain "linux-x86_64" one is used; entries for other
  // systems are ignored.
  auto second = read_feed(feed({{"version", "3.0.0"}, {"platforms", {{"linux-x86_64", other}, {"darwin-aarch64", entry}}}}));
  EXPECT_EQ(second.url, "https://h/b");
  EXPECT_EQ(second.signature, "b");
}

TEST(UpdateFeed, RefusesBadDocuments) {
  Json ok = {{"version", "2.1.0"}, {"url", "https://h/p"}, {"signature", "s"}};
  // A null value removes the field instead of setting it to null. It works on a copy, so one case
  // can't affect the next.
  auto with = [&](const char* key, Json value) {
    Json doc = ok;
    if (value.is_null()) doc.erase(key); else doc[key] = value;
    return doc.dump();
  };
  struct Case {
    std::string body;
    std::string text;
  };
  // Apart from the lone brace, each body is the valid document with one field removed, added or
  // changed. Only the start of the message is compared. The last two cases fail although the
  // top-level url and signature are there: once `platforms` is present, these no longer serve.
  for (const auto& c : std::vector<Case>{
           {"{", "error decoding response body: "},
           {with("version", nullptr), "missing field `version`"},
           {with("version", "2.1"), "invalid value for `version`: not a semantic version: 2.1"},
           {with("version", 2), "invalid type"},
           {with("pub_date", "2026-02-30T00:00:00Z"), "invalid value for `pub_date`: input is out of range"},
           {with("pub_date", "2026-01-02 03:04:05"), "invalid value for `pub_date`: premature end of input"},
           {with("pub_date", "yesterday"), "invalid value for `pub_date`: premature end of input"},
           {with("pub_date", "2026-01-02T03:04:05Zx"), "invalid value for `pub_date`: trailing input"},
           {with("url", nullptr), "the `url` field was not set on the updater response"},
           {with("signature", nullptr), "the `signature` field was not set on the updater response"},
           {with("url", "p.tar.gz"), "invalid value for `url`: relative URL without a base: p.tar.gz"},
           {with("platforms", {{"linux-aarch64", {{"url", "https://h/a"}, {"signature", "a"}}}}),
            "none of the platforms `linux-x86_64-appimage` and `linux-x86_64` was found in the "
            "updater response's `platforms`"},
           {with("platforms", {{"linux-x86_64", {{"url", "https://h/a"}}}}), "missing field `signature`"},
       }) {
    std::string got = display_of([&] { read_feed(c.body); });
    EXPECT_TRUE(got.starts_with(c.text)) << c.body << "\n  got: " << got;
  }
  // Lowercase "t" and "z" and a leap second are accepted. 29 February exists in 2024 but not in
  // 2023, so the day is checked against the year.
  EXPECT_EQ(rfc3339_error("2024-02-29t23:59:60z"), std::nullopt);
  EXPECT_EQ(rfc3339_error("2023-02-29T00:00:00Z"), "input is out of range");
}

TEST(UpdateFeed, CheckAgainstTheServer) {
  HttpsServer https;
  std::string endpoint = feed_endpoint(https.url());
  // Sets the feed's answer for the checks that follow; each step calls it again before its own
  // check.
  auto answer = [&](Json rule) {
    rule["path"] = "/releases/desktop.json";
    https.server().rules(Json::array({rule}));
  };
  Json newer = {{"version", "v2.1.0"}, {"url", https.url() + "/p"}, {"signature", "s"}};

  answer({{"status", 200}, {"body", newer}});
  auto found = block_on(check(endpoint, kCurrent));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "2.1.0");
  auto request = https.server().requests().back();
  EXPECT_EQ(request.line(), "GET /releases/desktop.json");
  EXPECT_EQ(request.header("accept"), "application/json");
  // The feed is requested without credentials.
  EXPECT_EQ(request.header("authorization"), std::nullopt);

  // A pre-release sorts below its release, so 2.0.0-rc.1 is older than the running 2.0.0.
  for (const char* same_or_older : {"2.0.0", "1.9.9", "2.0.0-rc.1"}) {
    newer["version"] = same_or_older;
    answer({{"status", 200}, {"body", newer}});
    EXPECT_FALSE(block_on(check(endpoint, kCurrent))) << same_or_older;
  }
  // Build metadata counts here: 2.0.0+1 is offered as an update to 2.0.0, although semantic
  // versioning gives both the same precedence.
  newer["version"] = "2.0.0+1";
  answer({{"status", 200}, {"body", newer}});
  EXPECT_TRUE(block_on(check(endpoint, kCurrent)));

  // The platform entry is looked for before the version is compared.
  answer({{"status", 200}, {"body", {{"version", "2.0.0"}, {"platforms", Json::object()}}}});
  EXPECT_TRUE(display_of([&] { block_on(check(endpoint, kCurrent)); }).starts_with("none of the platforms"));

  answer({{"status", 204}});
  EXPECT_FALSE(block_on(check(endpoint, kCurrent)));
  // The body still holds the release that was accepted above, so the status alone causes the
  // refusal. A redirect status is refused like an error.
  for (int status : {404, 500, 302}) {
    answer({{"status", status}, {"body", newer}});
    EXPECT_EQ(display_of([&] { block_on(check(endpoint, kCurrent)); }),
              "Could not fetch a valid release JSON from the remote") << status;
  }
}

TEST(UpdateFeed, DownloadWritesTheWholeBodyBesideTheTargetOrFailsWithTheStatus) {
  HttpsServer https;
  pelko::test::write_text(https.dir() / "pkg", std::string(200000, 'x'));
  https.server().rules(Json::array({{{"path", "/pkg"}, {"file", (https.dir() / "pkg").string()}},
                                    {{"path", "/gone"}, {"status", 404}}}));
  pelko::test::TempDir home;
  const auto target = home / "Pelko.AppImage";
  // The signature is left empty: the download itself doesn't need one.
  FoundUpdate update{.version = "2.1.0", .url = https.url() + "/pkg"};
  auto [path, bytes] = block_on(fetched(update, target));
  // The package lands in the target's own folder, hence on the same file system, where a rename
  // can put it in place in one step.
  EXPECT_EQ(path.parent_path(), home.path());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 200000 characters.
  EXPECT_TRUE(bytes == std::string(200000, 'x'));
  EXPECT_EQ(https.server().requests().back().header("accept"), "application/octet-stream");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));  // dropped, it is gone

  // The same target with an address that answers 404: the status becomes the error, and the folder
  // must stay empty, without a partial file.
  update.url = https.url() + "/gone";
  EXPECT_EQ(display_of([&] { block_on(fetched(update, target)); }),
            "Download request failed with status: 404 Not Found");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}
