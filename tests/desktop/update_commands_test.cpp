/*
 * Drives the check and install commands from the feed request to the replaced AppImage, against a
 * local HTTPS server and signing keys made by the tests. A check reads the feed, keeps a newer
 * release in the application's state and announces it with an event. An install takes that release
 * out of the state, so it needs a check before it and a second install finds nothing. It then
 * verifies the package, replaces the file named by APPIMAGE and calls the restart hook.
 */
#include <gtest/gtest.h>

#include "desktop/command_bodies.hpp"
#include "desktop/tasks.hpp"
#include "support/desktop/app_fixture.hpp"
#include "support/errors.hpp"
#include "support/update_fixture.hpp"

using namespace pelko;
using pelko::test::AppFixture;
using pelko::test::display_of;
using pelko::test::HttpsServer;
using pelko::test::mode_of;
using pelko::test::read_text;
using pelko::test::run_or_throw;
using pelko::test::ScopedEnv;
using pelko::test::SigningKey;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

// The feed server as the configured server, the running version 2.0.0 and an AppImage to
// replace; the restart is recorded instead of carried out.
struct UpdateFixture : AppFixture {
  HttpsServer https;
  SigningKey key;
  TempDir home;
  // Built from `home` and used in turn by `running`. Members are initialised in the order they are
  // declared, so these three must keep theirs.
  fs::path appimage = home / "Pelko.AppImage";
  ScopedEnv running{"APPIMAGE", appimage.string()};
  std::vector<fs::path> restarts;

  UpdateFixture() {
    // The spaces and the double slash are there to be trimmed: the request must still arrive at
    // `/releases/desktop.json`.
    core.set_skills_server(SkillsServer{"  " + https.url() + "//", "jeton"});
    state.updater.current = *update::parse_semver("2.0.0");
    state.updater.pubkey = key.pubkey();
    // Captures `this`, so the fixture must not be moved once it is built.
    state.updater.restart = [this](const fs::path& image) { restarts.push_back(image); };
    write_text(appimage, "old image");
    // An uncommon mode, so the test can tell a mode carried over to the new file from a default
    // one.
    fs::permissions(appimage, fs::perms(0750));
  }

  // A release 2.1.0 whose AppImage is `image`, inside a gzip tar; the feed carries the
  // signature that `signer` makes of it.
  void publish(const std::string& image, const SigningKey& signer, Json extra = Json::object()) {
    auto root = https.dir() / "release";
    fs::create_directories(root);
    write_text(root / "Pelko-2.1.0.AppImage", image);
    // `-C` makes the entry's path relative to the release folder, so the archive holds the bare
    // file name.
    run_or_throw("tar", {"-czf", (https.dir() / "pkg.tar.gz").string(), "-C", root.string(),
                         "Pelko-2.1.0.AppImage"});
    // The leading "v" is dropped on reading; the event announces "2.1.0".
    Json feed = {{"version", "v2.1.0"},
                 {"url", https.url() + "/pkg.tar.gz"},
                 {"signature", signer.sign(https.dir() / "pkg.tar.gz")}};
    // Fields in `extra` are added to the feed or replace those of the same name.
    feed.update(extra);
    serve_feed({{"status", 200}, {"body", feed}});
  }
  // Sends both rules at each call, so the package stays on offer whatever the feed answers.
  void serve_feed(Json rule) {
    rule["path"] = "/releases/desktop.json";
    https.server().rules(Json::array(
        {rule, {{"path", "/pkg.tar.gz"}, {"file", (https.dir() / "pkg.tar.gz").string()}}}));
  }

  Json check() { return json::to_generic(run(commands::check_for_update(state, app, {}))); }
  // Gives the message of the error thrown, or "no error" when the installation succeeds.
  std::string install() {
    return display_of([&] { run(commands::install_update(state, app, {})); });
  }
  // What a check wrote on standard error.
  std::string check_output() {
    testing::internal::CaptureStderr();
    check();
    return testing::internal::GetCapturedStderr();
  }
};

}  // namespace

TEST(UpdateCommands, ACheckKeepsTheReleaseThenAnnouncesItAndTheInstallRestarts) {
  UpdateFixture f;
  f.publish("#!/bin/sh\necho 2.1.0\n", f.key);
  EXPECT_EQ(f.check(), nullptr);
  // The second check announces the release again but doesn't queue a second one, as the last
  // install of this test shows.
  EXPECT_EQ(f.check(), nullptr);
  auto announced = f.wait_events("pelko://update", 2);
  ASSERT_EQ(announced.size(), 2u);
  // `notes` is present and null when the feed carries none.
  EXPECT_EQ(announced[0].dump(), R"({"notes":null,"version":"2.1.0"})");
  EXPECT_EQ(f.https.server().requests().front().line(), "GET /releases/desktop.json");

  EXPECT_EQ(f.install(), "no error");
  EXPECT_EQ(read_text(f.appimage), "#!/bin/sh\necho 2.1.0\n");
  EXPECT_EQ(mode_of(f.appimage), 0750u);
  // The hook gets the path held by APPIMAGE, now the new image.
  EXPECT_EQ(f.restarts, std::vector<fs::path>{f.appimage});
  // One pending release, taken by the installation.
  EXPECT_EQ(f.install(), "aucune mise à jour en attente");
}

TEST(UpdateCommands, AReleaseSignedByAnotherKeyChangesNothing) {
  UpdateFixture f;
  SigningKey stranger;
  f.publish("evil", stranger, {{"notes", "Corrections"}});
  f.check();
  // The check doesn't look at the signature, so this release is announced like any other. The key
  // is compared during the installation.
  EXPECT_EQ(f.wait_events("pelko://update", 1).at(0).dump(), R"({"notes":"Corrections","version":"2.1.0"})");
  EXPECT_TRUE(f.install().starts_with("the signature was made with key "));
  EXPECT_EQ(read_text(f.appimage), "old image");
  EXPECT_TRUE(f.restarts.empty());
  // A failed installation uses up the pending release too; another check is needed before a new
  // try.
  EXPECT_EQ(f.install(), "aucune mise à jour en attente");
}

TEST(UpdateCommands, FailedChecksAreOneLineOnStandardErrorAndKeepNothing) {
  UpdateFixture f;
  f.serve_feed({{"status", 404}});
  EXPECT_EQ(f.check_output(), "mise à jour : Could not fetch a valid release JSON from the remote\n");
  f.serve_feed({{"status", 200}, {"body", {{"version", "2.1.0"}}}});
  EXPECT_EQ(f.check_output(), "mise à jour : the `url` field was not set on the updater response\n");
  // 204 means that there is no update, which isn't a failure, so nothing is printed.
  f.serve_feed({{"status", 204}});
  EXPECT_EQ(f.check_output(), "");

  // The message is about the scheme, not a refused connection: plain http is turned down first.
  f.core.set_skills_server(SkillsServer{"http://127.0.0.1:1", "jeton"});
  EXPECT_EQ(f.check_output(),
            "mise à jour : The configured updater endpoint must use a secure protocol like `https`.\n");
  f.core.set_skills_server(std::nullopt);
  // Without a server the check ends silently, and the unchanged count proves that no request was
  // sent.
  auto asked = f.https.server().requests().size();
  EXPECT_EQ(f.check_output(), "");
  EXPECT_EQ(f.https.server().requests().size(), asked);
  EXPECT_TRUE(f.all_events().empty());
  EXPECT_EQ(f.install(), "aucune mise à jour en attente");
}
