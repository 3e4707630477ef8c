#include "desktop/update/package.hpp"

#include <gtest/gtest.h>

#include "desktop/update/updater.hpp"
#include "support/errors.hpp"
#include "support/update_fixture.hpp"

using namespace pelko;
using namespace pelko::update;
using pelko::test::block_on;
using pelko::test::display_of;
using pelko::test::HttpsServer;
using pelko::test::Json;
using pelko::test::mode_of;
using pelko::test::read_text;
using pelko::test::run_or_throw;
using pelko::test::ScopedEnv;
using pelko::test::SigningKey;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

// A gzip tar of `entries` (paths relative to a fresh folder, made before) made by tar itself.
std::string tar_gz(const fs::path& root, const std::vector<std::string>& entries,
                   const std::string& format = "gnu") {
  auto out = root.parent_path() / (root.filename().string() + ".tar.gz");
  std::vector<std::string> args = {"--format=" + format, "-czf", out.string(), "-C", root.string()};
  args.insert(args.end(), entries.begin(), entries.end());
  run_or_throw("tar", args);
  return read_text(out);
}

}  // namespace

TEST(UpdatePackage, TakesTheAppImageEntryOfAGzipTar) {
  TempDir dir;
  auto root = dir / "release";
  std::string long_dir(120, 'd');  // past the 100 bytes of a plain tar name
  fs::create_directories(root / long_dir);
  write_text(root / "README", "read me");
  write_text(root / long_dir / "Pelko_2.1.0_amd64.AppImage", std::string(70000, 'A') + "end");
  fs::create_symlink("/etc/passwd", root / "Link.AppImage");
  for (const char* format : {"gnu", "pax"}) {  // long names: GNU's own entry, pax's "path"
    std::string package = tar_gz(root, {"README", "Link.AppImage", long_dir}, format);
    EXPECT_EQ(appimage_of(package), std::string(70000, 'A') + "end") << format;
  }
  // The symbolic link is never taken, however it is named.
  EXPECT_EQ(display_of([&] { appimage_of(tar_gz(root, {"README", "Link.AppImage"})); }),
            "binary for the current target not found in the archive");
  // Bytes that are not gzip are the AppImage itself.
  EXPECT_EQ(appimage_of("\x7f" "ELF image"), "\x7f" "ELF image");

  std::string package = tar_gz(root, {long_dir});
  EXPECT_TRUE(display_of([&] { appimage_of(package.substr(0, package.size() / 2)); }).starts_with("gzip: "));
  EXPECT_EQ(display_of([&] { gunzip(package, 1000); }), "gzip: more than 1000 bytes once inflated");
}

TEST(UpdatePackage, ReplacesTheFileWithItsModeOrLeavesIt) {
  TempDir dir;
  auto target = dir / "Pelko.AppImage";
  write_text(target, "old");
  fs::permissions(target, fs::perms(0750));
  replace_file(target, "new image");
  EXPECT_EQ(read_text(target), "new image");
  EXPECT_EQ(mode_of(target), 0750u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  EXPECT_TRUE(display_of([&] { replace_file(dir / "missing", "x"); }).ends_with("No such file or directory"));
  EXPECT_FALSE(fs::exists(dir / "missing"));

  ScopedEnv unset("APPIMAGE", std::nullopt);
  EXPECT_EQ(display_of([] { running_appimage(); }),
            "APPIMAGE n'est pas défini : Pelko ne tourne pas depuis une AppImage");
}

TEST(UpdatePackage, InstallsASignedReleaseOverTheRunningAppImage) {
  HttpsServer https;
  SigningKey key;
  auto root = https.dir() / "release";
  fs::create_directories(root);
  write_text(root / "Pelko.AppImage", "#!/bin/sh\necho new\n");
  write_text(https.dir() / "pkg.tar.gz", tar_gz(root, {"Pelko.AppImage"}));
  write_text(https.dir() / "tampered.tar.gz", tar_gz(root, {"Pelko.AppImage"}) + "x");
  https.server().rules(Json::array({
      {{"path", "/pkg.tar.gz"}, {"file", (https.dir() / "pkg.tar.gz").string()}},
      {{"path", "/tampered.tar.gz"}, {"file", (https.dir() / "tampered.tar.gz").string()}},
  }));
  TempDir home;
  auto installed = home / "Pelko.AppImage";
  write_text(installed, "old image");
  fs::permissions(installed, fs::perms(0755));
  // Through a link, as a launcher may name it: the file itself is replaced.
  fs::create_symlink(installed, home / "pelko-link");
  ScopedEnv appimage("APPIMAGE", (home / "pelko-link").string());

  FoundUpdate update{.version = "2.1.0",
                     .url = https.url() + "/tampered.tar.gz",
                     .signature = key.sign(https.dir() / "pkg.tar.gz",
                                           {.trusted_comment = "version:2.1.0"})};
  EXPECT_EQ(display_of([&] { block_on(install(update, key.pubkey())); }), "signature verification failed");
  EXPECT_EQ(read_text(installed), "old image");

  update.url = https.url() + "/pkg.tar.gz";
  update.version = "2.0.9";
  EXPECT_TRUE(display_of([&] { block_on(install(update, key.pubkey())); })
                  .starts_with("The update was signed for version 2.1.0 but"));
  EXPECT_EQ(read_text(installed), "old image");

  update.version = "2.1.0";
  block_on(install(update, key.pubkey()));
  EXPECT_EQ(read_text(installed), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(installed), 0755u);
  EXPECT_TRUE(fs::is_symlink(home / "pelko-link"));

  ScopedEnv unset("APPIMAGE", std::nullopt);
  auto before = https.server().requests().size();
  EXPECT_TRUE(display_of([&] { block_on(install(update, key.pubkey())); }).starts_with("APPIMAGE"));
  EXPECT_EQ(https.server().requests().size(), before);  // nothing downloaded
}
