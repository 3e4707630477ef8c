/*
 * Pins how version strings are parsed and ranked: malformed text gives no value, text() restores
 * what was read, and each neighbouring pair of an ascending list is compared in both directions.
 */
#include "desktop/update/semver.hpp"

#include <gtest/gtest.h>

using namespace pelko::update;

TEST(Semver, ReadsOnlySemanticVersions) {
  auto v = parse_semver("1.20.3-rc.1+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(v->text(), "1.20.3-rc.1+build.007");

  // The last entry is 2^64, one more than a 64-bit unsigned number holds, so it must be refused,
  // not wrapped to 0.
  for (const char* bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
                          "1.0.0+", "1.0.0+a_b", "v1.0.0", " 1.0.0", "1.0.x",
                          "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  EXPECT_EQ(strip_v("vv2.1.0"), "2.1.0");
  EXPECT_EQ(strip_v("vvv"), "");
}

TEST(Semver, OrdersPreReleasesBelowTheReleaseAndBuildsAboveIt) {
  // Numeric build identifiers compare as numbers, so +2 comes before +10, and they rank below
  // alphabetic ones such as +a.
  const char* ascending[] = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.0+1",    "1.0.0+2",
      "1.0.0+10",     "1.0.0+a",       "1.0.0+a.1",        "1.0.1",      "1.2.0",
      "2.0.0-rc.1+9", "2.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = *parse_semver(ascending[i]), higher = *parse_semver(ascending[i + 1]);
    EXPECT_LT(lower, higher) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(higher, lower) << ascending[i + 1] << " > " << ascending[i];
  }
  // Leading zeros of a build identifier do not change its number.
  EXPECT_EQ(*parse_semver("1.0.0+01"), *parse_semver("1.0.0+1"));
}
