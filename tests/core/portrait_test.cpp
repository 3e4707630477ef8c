/*
 * Pins the SVG portraits that portrait::draw makes from an agent and a seed, and the set that
 * portrait::team makes for several agents. The expected strings are exact, so a changed colour or
 * path fails here. Besides the SVG, draw returns a look: hair style, hair colour, skin, eyes and
 * background, joined by bars. Clothes and accessory come from the agent's role and are not part of
 * the look. A team is keyed by agent id and moves to another seed when a portrait is already
 * taken.
 */
#include "core/portrait.hpp"

#include <gtest/gtest.h>

#include "core/names.hpp"

using namespace pelko;

namespace {

Agent member(std::string id, std::string name, std::vector<std::string> skills = {}) {
  Agent a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.skills = std::move(skills);
  return a;
}

bool has(const std::string& svg, const std::string& part) {
  return svg.find(part) != std::string::npos;
}

}  // namespace

// An empty text folds in no byte and so returns the hash's starting value. The other two also fix
// the order of the steps, since multiplying before the xor would give different numbers.
TEST(Portrait, Fnv1aMatchesItsPublishedValues) {
  EXPECT_EQ(portrait::fnv1a(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(portrait::fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(portrait::fnv1a("foobar"), 0x85944171f73967e8ull);
}

TEST(Portrait, ProjectManagerDrawnWhole) {
  portrait::Drawn d = portrait::draw(member("chef", "Voru"), 0);
  EXPECT_EQ(d.look, "long|#7a4a2a|#f9d2b4|#2a8c8c|#d9f3f6");
  // SVG paints in document order, so the back hair comes first, then shoulders and face, with the
  // fringe and headset on top. The clip id appears in its definition and in the url that uses it,
  // and both must agree. One fragment needs the ~ delimiter because its text contains the pair
  // that would end a plain raw string.
  EXPECT_EQ(
      d.svg,
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128"><defs><clipPath id="c163319">)"
      R"~(<circle cx="64" cy="64" r="64"/></clipPath></defs><g clip-path="url(#c163319)">)~"
      R"(<rect width="128" height="128" fill="#d9f3f6"/>)"
      R"(<path d="M25 58 C22 22 46 13 64 13 C84 13 106 22 103 58 L105 108 C96 112 88 110 84 104 )"
      R"(L44 104 C40 110 32 112 23 108 Z" fill="#7a4a2a"/>)"
      R"(<path d="M26 128 C26 102 44 92 64 92 C84 92 102 102 102 128 Z" fill="#4f5bd5"/>)"
      R"(<rect x="57" y="80" width="14" height="14" rx="4" fill="#f9d2b4"/>)"
      R"(<ellipse cx="64" cy="58" rx="35" ry="32" fill="#f9d2b4"/>)"
      R"(<g><ellipse cx="50" cy="62" rx="6" ry="7.5" fill="#2a8c8c"/>)"
      R"(<ellipse cx="78" cy="62" rx="6" ry="7.5" fill="#2a8c8c"/>)"
      R"(<ellipse cx="50" cy="63.5" rx="3.6" ry="5" fill="#1d1724"/>)"
      R"(<ellipse cx="78" cy="63.5" rx="3.6" ry="5" fill="#1d1724"/>)"
      R"(<circle cx="52.2" cy="59" r="2.3" fill="#fff"/><circle cx="80.2" cy="59" r="2.3" fill="#fff"/>)"
      R"(<circle cx="48.3" cy="65.5" r="1.1" fill="#fff"/><circle cx="76.3" cy="65.5" r="1.1" fill="#fff"/></g>)"
      R"(<ellipse cx="41" cy="72" rx="6" ry="3.4" fill="#ff8fa3" opacity="0.5"/>)"
      R"(<ellipse cx="87" cy="72" rx="6" ry="3.4" fill="#ff8fa3" opacity="0.5"/>)"
      R"(<path d="M59.5 74 Q64 78.5 68.5 74" fill="none" stroke="#7a3b3b" stroke-width="2.2" )"
      R"(stroke-linecap="round"/>)"
      R"(<path d="M29 56 C27 26 47 16 64 16 C82 16 101 26 99 56 C92 46 82 38 72 37 C66 45 52 48 40 45 )"
      R"(C35 48 31 52 29 56 Z" fill="#7a4a2a"/>)"
      R"(<path d="M30 58 C30 22 98 22 98 58" fill="none" stroke="#3a3f58" stroke-width="5"/>)"
      R"(<rect x="24" y="52" width="10" height="18" rx="5" fill="#3a3f58"/>)"
      R"(<rect x="94" y="52" width="10" height="18" rx="5" fill="#3a3f58"/>)"
      R"(<path d="M29 68 C30 80 40 84 50 82" fill="none" stroke="#3a3f58" stroke-width="3"/>)"
      R"(<circle cx="51" cy="82" r="3.5" fill="#4f5bd5"/></g></svg>)");
}

TEST(Portrait, LooksFollowIdNameSeedAndSex) {
  ASSERT_FALSE(names::is_female("Zzyzx").has_value());
  ASSERT_FALSE(names::is_female("Qwxv").has_value());
  // An empty optional does not equal false, so this also proves that the name is known. The two
  // names above must stay unknown for the cases below to cover an agent whose sex is not given by
  // the name.
  ASSERT_EQ(names::is_female("Hugo"), false);
  struct Case {
    Agent agent;
    std::uint64_t seed;
    const char* look;
    const char* clip;
  };
  // The first case differs from the portrait above only in its seed, and the second and third
  // differ from each other only in id. Every clip id is different too.
  const Case cases[] = {
      {member("chef", "Voru"), 1, "bun|#4a2f22|#a8714a|#3b6ea5|#fff1d6", "c182570"},
      {member("chef", "Hugo"), 0, "ponytail|#e2b553|#a8714a|#3f7f5a|#ece2ff", "c348652"},
      {member("dev", "Hugo"), 0, "curly|#9aa5b1|#a8714a|#3f7f5a|#fff1d6", "c392551"},
      {member("dev-1", "Zzyzx"), 0, "ponytail|#e2b553|#ffe3cc|#3b6ea5|#fff1d6", "c696913"},
      {member("dev-2", "Qwxv"), 0, "spiky|#b8463b|#eeb98f|#3b6ea5|#dfe7ff", "c792461"},
  };
  for (const auto& c : cases) {
    portrait::Drawn d = portrait::draw(c.agent, c.seed);
    EXPECT_EQ(d.look, c.look) << c.agent.id << " " << c.agent.name;
    EXPECT_TRUE(has(d.svg, std::string("<clipPath id=\"") + c.clip + "\">")) << c.clip;
  }
}

TEST(Portrait, RoleGivesClothesAndAccessory) {
  // Stops inside the fill attribute, so that appending a colour matches the shoulders and not
  // another shape painted in the same colour.
  const std::string shoulders =
      R"(<path d="M26 128 C26 102 44 92 64 92 C84 92 102 102 102 128 Z" fill=")";
  const std::string glasses =
      R"(<g fill="none" stroke="#2b2233" stroke-width="2.5"><circle cx="50" cy="61" r="9"/>)"
      R"(<circle cx="78" cy="61" r="9"/><path d="M59 61 L69 61"/></g></g></svg>)";
  struct Case {
    std::vector<std::string> skills;
    const char* clothes;
    std::string ending;  // the accessory, closing the document
  };
  // The pair of finance and hr gets glasses while hr alone gets a tie, so the second skill does
  // not override the first. The last two cases end on the fringe in the hair colour, which means
  // no accessory was drawn.
  const Case cases[] = {
      {{"reviewer"}, "#2f7f7a", glasses},
      {{"finance", "hr"}, "#3b4a8c", glasses},
      {{"hr"},
       "#3b4a8c",
       R"(<path d="M60 94 L68 94 L66 100 L70 118 L64 124 L58 118 L62 100 Z" fill="#c0392b"/></g></svg>)"},
      {{"designer"},
       "#c4573f",
       R"(<path d="M30 34 C34 14 90 10 100 30 C92 34 40 38 30 34 Z" fill="#c4573f"/>)"
       R"(<circle cx="66" cy="15" r="3" fill="#c4573f"/></g></svg>)"},
      {{"tester"},
       "#2f7f7a",  // a former id of "qa"
       R"(<path d="M30 40 C30 16 98 16 98 40 Z" fill="#2f7f7a"/>)"
       R"(<path d="M60 38 L108 40 C104 46 70 46 60 42 Z" fill="#2f7f7a" opacity="0.85"/></g></svg>)"},
      {{"assistant"}, "#c4573f", R"( fill="#7a4a2a"/></g></svg>)"},
      {{"no-such-skill"}, "#2f7f7a", R"( fill="#7a4a2a"/></g></svg>)"},
  };
  for (const auto& c : cases) {
    // The same id and name as the project manager, so only the role differs.
    std::string svg = portrait::draw(member("chef", "Voru", c.skills), 0).svg;
    EXPECT_TRUE(has(svg, shoulders + c.clothes + "\"/>")) << c.skills[0];
    // Matching the end and not just any place proves that nothing is painted over the accessory.
    EXPECT_TRUE(svg.ends_with(c.ending)) << c.skills[0] << "\n" << svg;
  }
  // Without skills only the project manager has a role.
  std::string plain = portrait::draw(member("dev", "Voru"), 0).svg;
  EXPECT_TRUE(has(plain, shoulders + "#2f7f7a\"/>"));
  // This is the headset's colour in the project manager's portrait.
  EXPECT_FALSE(has(plain, "#3a3f58"));
}

TEST(Portrait, TeammatesDoNotLookAlike) {
  Agent voru = member("chef", "Voru");
  EXPECT_TRUE(portrait::team({}).empty());

  // Both copies share an id, so the result has one entry. Seed 0 is taken by the first copy, which
  // moves the second to seed 1.
  auto two = portrait::team({voru, voru});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two.at("chef"), portrait::draw(voru, 1).svg);  // the last of one id is kept

  // Once all 64 seeds are taken, seed 0 it is.
  auto crowd = portrait::team(std::vector<Agent>(65, voru));
  EXPECT_EQ(crowd.at("chef"), portrait::draw(voru, 0).svg);

  // The ids are given out of order and come back sorted. The first member finds nothing taken and
  // keeps seed 0.
  auto team = portrait::team({member("zed", "Hugo"), voru, member("dev", "Qwxv", {"qa"})});
  std::vector<std::string> ids;
  for (const auto& [id, svg] : team) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"chef", "dev", "zed"}));
  EXPECT_EQ(team.at("zed"), portrait::draw(member("zed", "Hugo"), 0).svg);
}
