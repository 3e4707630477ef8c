#include "core/names.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

using namespace pelko;
using names::Sex;

namespace {

using Names = std::vector<std::string>;

const Names kFrenchWomen = {"Clara", "Léa",   "Inès",  "Jade",  "Camille", "Louise",   "Chloé",
                            "Manon", "Zoé",   "Alice", "Lina",  "Sarah",   "Dudorezi", "Margaux",
                            "Nora",  "Elsa",  "Iris",  "Maëlle", "Anaïs",  "Voru"};

bool contains(const Names& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The pool names no catalog person carries: every draw from the whole pool that avoids
// the ready-made names lands in it, and `fixed` of an unknown skill picks from it.
Names free_names(const std::string& language) {
  std::set<std::string> seen;
  Names used = names::fixed_names(language);
  for (int i = 0; i < 400; ++i) seen.insert(names::draw(language, Sex::Either, used));
  return {seen.begin(), seen.end()};
}

}  // namespace

TEST(Names, FixedNamesPerLanguage) {
  Names de = names::fixed_names("de");
  ASSERT_EQ(de.size(), 37u);
  EXPECT_EQ(de[0], "Felix");
  EXPECT_EQ(de[1], "Johanna");
  EXPECT_EQ(names::fixed_names("it").back(), "Sara");
  EXPECT_EQ(names::fixed_names("xx"), names::fixed_names("fr"));
  EXPECT_EQ(names::fixed_names("FR"), names::fixed_names("fr"));
  for (const char* lang : {"fr", "en", "es", "de", "it"})
    for (const auto& n : names::fixed_names(lang))
      EXPECT_EQ(n.find(':'), std::string::npos) << lang << " " << n;
}

TEST(Names, FixedOfKnownAndUnknownSkills) {
  struct Case {
    const char* skill;
    const char* language;
    const char* name;
  };
  const Case cases[] = {
      {"hr", "en", "Grace"},
      {"finance", "xx", "Gaspard"},
      {"frontend-dev", "es", "Sofía"},
      {"rf-review", "fr", "Léa"},
      {"designer", "it", "Aurora"},
      {"abc", "fr", "Lucas"},  // hash 96354, seven free names, position 6
      {"", "fr", "Dudorezi"},  // hash 0
      {"", "it", "Voru"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names::fixed(c.skill, c.language), c.name) << c.skill << " " << c.language;
  // Case counts in skill ids: "Finance" is an unknown skill.
  EXPECT_TRUE(contains(free_names("fr"), names::fixed("Finance", "fr")));
}

TEST(Names, FreeNamesOfEachLanguage) {
  // What remains of each pool once the catalog people are set aside, in pool order.
  struct Case {
    const char* language;
    Names names;
  };
  const Case cases[] = {
      {"fr", {"Dudorezi", "Nora", "Anaïs", "Voru", "Adam", "Paul", "Lucas"}},
      {"en", {"Voru", "Clara", "Noah", "Theo", "Lucas"}},
      {"es", {"Olivia", "Daniel", "Marco"}},
      {"de", {"Lina", "Paula", "Anna", "Max", "Noah"}},
      {"it", {"Voru", "Giovanni", "Nicolò"}},
  };
  for (const Case& c : cases) {
    Names sorted = c.names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(free_names(c.language), sorted) << c.language;
    // fixed() indexes the free list in pool order by the id's hash: ids "\1".."\N" have
    // hashes 1..N, so they walk the list.
    for (std::size_t i = 0; i < c.names.size(); ++i)
      EXPECT_EQ(names::fixed(std::string(1, static_cast<char>(i)), c.language), c.names[i])
          << c.language << " " << i;
  }
}

TEST(Names, DrawAvoidsUsedNamesIgnoringAsciiCase) {
  // Every French woman's name used but one; "CLARA" counts as Clara.
  Names used = kFrenchWomen;
  used.erase(std::find(used.begin(), used.end(), "Voru"));
  std::replace(used.begin(), used.end(), std::string("Clara"), std::string("CLARA"));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(names::draw("fr", Sex::Woman, used), "Voru");

  // "Zoe" is not "Zoé": with every other name used, Zoé stays free.
  used = kFrenchWomen;
  std::replace(used.begin(), used.end(), std::string("Zoé"), std::string("Zoe"));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(names::draw("fr", Sex::Woman, used), "Zoé");
}

TEST(Names, DrawStaysInTheChosenPool) {
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(contains(kFrenchWomen, names::draw("fr", Sex::Woman, {})));
    // Every woman used: the pool is reused rather than spilling into the men's names.
    EXPECT_TRUE(contains(kFrenchWomen, names::draw("zz", Sex::Woman, kFrenchWomen)));
    std::string man = names::draw("fr", Sex::Man, {});
    EXPECT_FALSE(contains(kFrenchWomen, man)) << man;
    EXPECT_EQ(names::is_female(man), false) << man;
    EXPECT_EQ(names::is_female(names::draw("en", Sex::Woman, {})), true);
  }
  std::set<std::string> either;
  for (int i = 0; i < 2000; ++i) either.insert(names::draw("de", Sex::Either, {}));
  EXPECT_EQ(either.size(), 40u);
}

TEST(Names, IsFemale) {
  struct Case {
    const char* name;
    std::optional<bool> female;
  };
  const Case cases[] = {
      {"nadia", true},    {"Henry", false},       {"Voru", true},     {"DUDOREZI", true},
      {"Giovanni", false}, {"Nadia:f", std::nullopt}, {"Zorglub", std::nullopt},
      {"zoé", true},      {"ZOÉ", std::nullopt},  // only ASCII letters fold
  };
  for (const Case& c : cases) EXPECT_EQ(names::is_female(c.name), c.female) << c.name;
}
