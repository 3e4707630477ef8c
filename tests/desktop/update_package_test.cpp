#include "desktop/update/package.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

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

// A tar of `entries` as two gzip members one after the other, cut in its middle.
std::string two_members(const fs::path& root, const std::vector<std::string>& entries) {
  auto tar = root.parent_path() / "plain.tar";
  std::vector<std::string> args = {"--format=gnu", "-cf", tar.string(), "-C", root.string()};
  args.insert(args.end(), entries.begin(), entries.end());
  run_or_throw("tar", args);
  std::string whole = read_text(tar);
  std::string joined;
  for (auto [name, part] : {std::pair{"a", whole.substr(0, whole.size() / 2)}, {"b", whole.substr(whole.size() / 2)}}) {
    auto file = root.parent_path() / name;
    write_text(file, part);
    run_or_throw("gzip", {"-f", file.string()});
    joined += read_text(file.string() + ".gz");
  }
  return joined;
}

// The package installed over a fresh "old image" in `dir`: what the AppImage then holds.
std::string install_over(const fs::path& dir, const std::string& package) {
  auto target = dir / "Pelko.AppImage";
  write_text(target, "old image");
  StagedFile staged(target);
  staged.write(package);
  install_package(target, std::move(staged));
  return read_text(target);
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(UpdatePackage, TakesTheAppImageEntryOfAGzipTar) {
  TempDir dir, home;
  auto root = dir / "release";
  std::string long_dir(120, 'd');  // past the 100 bytes of a plain tar name
  fs::create_directories(root / long_dir);
  write_text(root / "README", "read me");
  const std::string image = std::string(70000, 'A') + "end";
  write_text(root / long_dir / "Pelko_2.1.0_amd64.AppImage", image);
  fs::create_symlink("/etc/passwd", root / "Link.AppImage");
  for (const char* format : {"gnu", "pax"}) {  // long names: GNU's own entry, pax's "path"
    std::string package = tar_gz(root, {"README", "Link.AppImage", long_dir}, format);
    EXPECT_TRUE(install_over(home.path(), package) == image) << format;
  }
  EXPECT_TRUE(install_over(home.path(), two_members(root, {"README", long_dir})) == image);
  // Bytes that are not gzip are the AppImage itself.
  EXPECT_EQ(install_over(home.path(), "\x7f" "ELF image"), "\x7f" "ELF image");

  // Refused: the target stays, and nothing is left beside it.
  const auto target = home / "Pelko.AppImage";
  std::string package = tar_gz(root, {long_dir});
  const std::vector<std::pair<std::string, std::string>> refusals = {
      // The symbolic link is never taken, however it is named.
      {tar_gz(root, {"README", "Link.AppImage"}),
       "binary for the current target not found in the archive"},
      {package.substr(0, package.size() / 2), "gzip: "},
      {package + "not gzip", "gzip: "},
  };
  for (const auto& [bytes, text] : refusals) {
    EXPECT_TRUE(display_of([&] { install_over(home.path(), bytes); }).starts_with(text)) << text;
    EXPECT_EQ(read_text(target), "old image");
    EXPECT_EQ(entries_in(home.path()), 1u);
  }
  write_text(dir / "pkg.tar.gz", package);
  EXPECT_EQ(display_of([&] { unpack_archive(dir / "pkg.tar.gz", [](std::string_view) {}, 1000); }),
            "gzip: more than 1000 bytes once inflated");
}

TEST(UpdatePackage, ReplacesTheFileWithItsModeOrLeavesIt) {
  TempDir dir;
  auto target = dir / "Pelko.AppImage";
  write_text(target, "old");
  fs::permissions(target, fs::perms(0750));
  StagedFile staged(target);
  staged.write("new ");
  staged.write("image");
  EXPECT_EQ(mode_of(staged.path()), 0600u);  // private while it is written
  install_package(target, std::move(staged));
  EXPECT_EQ(read_text(target), "new image");
  EXPECT_EQ(mode_of(target), 0750u);
  // Nothing left beside it.
  EXPECT_EQ(entries_in(dir.path()), 1u);

  EXPECT_TRUE(display_of([&] { install_package(dir / "missing", StagedFile(dir / "missing")); })
                  .ends_with("No such file or directory"));
  EXPECT_EQ(entries_in(dir.path()), 1u);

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

namespace {

// The process's peak resident memory in bytes (VmHWM), after resetting it to the present when
// asked and the kernel allows it.
std::uint64_t peak_memory(bool reset = false) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

TEST(UpdatePackage, ALargePackageGoesThroughAFileNotThroughMemory) {
  HttpsServer https;
  SigningKey key;
  // Far above what the exchange itself costs, yet a small part of a test machine's disk,
  // since the installed copy is written out for real.
  constexpr std::uint64_t kSize = std::uint64_t{64} << 20;
  const auto package = https.dir() / "big.AppImage";
  std::ofstream(package).close();
  fs::resize_file(package, kSize);  // sparse: nothing of it is held by the test either
  https.server().rules(Json::array({{{"path", "/big"}, {"file", package.string()}}}));
  TempDir home;
  auto installed = home / "Pelko.AppImage";
  write_text(installed, "old image");
  ScopedEnv appimage("APPIMAGE", installed.string());
  FoundUpdate update{.version = "2.1.0", .url = https.url() + "/big", .signature = key.sign(package)};

  const std::uint64_t before = peak_memory(true);
  block_on(install(update, key.pubkey()));
  const std::uint64_t growth = peak_memory() - before;
  std::printf("memory growth while installing a %llu MiB package: %.1f MiB\n",
              static_cast<unsigned long long>(kSize >> 20), static_cast<double>(growth) / (1 << 20));
  EXPECT_EQ(fs::file_size(installed), kSize);
  EXPECT_EQ(entries_in(home.path()), 1u);
  // Sound whatever the machine: a package held whole would cost at least its size. Not
  // under the address sanitizer, whose quarantine keeps every freed piece (256 MiB of them).
#ifndef PELKO_SANITIZE
  EXPECT_LT(growth, kSize / 2);
#endif
}
