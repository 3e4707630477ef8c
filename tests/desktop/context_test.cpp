/*
 * Builds the application context from the embedded assets and compares its fields with literal
 * values, so a changed default has to be changed here too. The updater key comes from the
 * environment or from the built-in value, and ScopedEnv fixes that variable so the caller's own
 * shell cannot alter the result. The version parser is checked apart from the context.
 */
#include "desktop/context.hpp"

#include <gtest/gtest.h>

#include "desktop/gen/asset_pack.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::read_text;
using pelko::test::ScopedEnv;

TEST(AppContext, BuiltInValues) {
  ScopedEnv key("PELKO_UPDATE_PUBKEY", std::nullopt);
  AppContext c = main::inner(assets::embedded());
  EXPECT_EQ(c.identity.product_name, "Pelko");
  EXPECT_EQ(c.identity.version, "2.0.0");
  EXPECT_EQ(c.identity.identifier, kAppId);
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "/index.html");
  EXPECT_EQ(w.title, "Pelko");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1180, 780));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(860, 560));
  EXPECT_EQ(c.policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "frame-src bgui: http://bgui.localhost http: https:");
  EXPECT_EQ(c.package.version, (Version{2, 0, 0}));
  EXPECT_EQ(c.package.package_name, "pelko-desktop");
  EXPECT_EQ(c.icon.width, 512);
  // 512 * 512 * 4 = 1048576: a square icon with four bytes per pixel.
  EXPECT_EQ(c.icon.rgba.size(), 1048576u);
  // Addresses are compared: the context refers to the pack it was given, not to a copy.
  EXPECT_EQ(c.assets, &assets::embedded());
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/releases/desktop.json"));
}

TEST(AppContext, UpdaterKeyIsTheCommittedPublicKeyUnlessSet) {
  std::string committed = read_text(std::filesystem::path(PELKO_SOURCE_DIR) / "desktop/update-key.pub");
  EXPECT_NE(committed.find("minisign public key"), std::string::npos);
  {
    ScopedEnv unset("PELKO_UPDATE_PUBKEY", std::nullopt);
    // The whole key file is encoded, its comment line included.
    EXPECT_EQ(main::inner(assets::embedded()).updater.pubkey, assets::gen::base64(committed));
    EXPECT_EQ(builtin_update_pubkey().size(), 152u);
  }
  {
    // An empty variable counts as unset.
    ScopedEnv empty("PELKO_UPDATE_PUBKEY", "");
    EXPECT_EQ(update_pubkey(), builtin_update_pubkey());
  }
  ScopedEnv set("PELKO_UPDATE_PUBKEY", "dW50cnVzdGVkIGNvbW1lbnQ6IG90aGVy");
  EXPECT_EQ(main::inner(assets::embedded()).updater.pubkey, "dW50cnVzdGVkIGNvbW1lbnQ6IG90aGVy");
}

TEST(AppContext, Versions) {
  EXPECT_EQ(parse_version("2.0.0"), (Version{2, 0, 0}));
  EXPECT_EQ(parse_version("10.20.30"), (Version{10, 20, 30}));
  // Three plain numbers are required: "2.0." lacks the last one, "2.0.0-rc1" has a suffix.
  for (const char* bad : {"", "2", "2.0", "2.0.", "2..0", "a.b.c", "2.0.0.1", "2.0.0-rc1", "-1.0.0"})
    EXPECT_THROW(parse_version(bad), std::exception) << bad;
}
