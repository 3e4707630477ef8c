/*
 * Draws a member's face as SVG text, with each feature picked from fixed tables by a 64-bit hash.
 * draw hashes the id, name and seed, derives a separate number for each feature, looks up the
 * clothes by role and hands everything to svg, which paints the layers from back to front. team
 * calls draw with rising seeds until a face is new among the members already handled. Nothing
 * random is involved, so the same input gives the same picture, and changing a constant, a table's
 * order or its size changes existing faces.
 */
#include "core/portrait.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include "core/names.hpp"
#include "core/skills.hpp"

namespace pelko::portrait {
namespace {

constexpr std::uint64_t kPhi = 0x9e3779b97f4a7c15ull;
// Being odd, it gives every seed a different product modulo 2^64, so one member's hash differs
// from seed to seed. Seed 0 leaves the hash unchanged.
constexpr std::uint64_t kSeedFactor = 0x2545f4914f6cdd1dull;
// Upper bound on the faces tried for one member, so that team ends even when no free look is
// found.
constexpr std::uint64_t kSeeds = 64;

// Spreads the input over the whole word. Multiplication carries bits only upwards, so the shifts
// bring the high half back down; the low bits matter because choices are taken modulo small
// numbers. Overflow wraps, as defined for unsigned types.
constexpr std::uint64_t mix(std::uint64_t x) {
  std::uint64_t y = (x ^ (x >> 33)) * 0xff51afd7ed558ccdull;
  return y ^ (y >> 33);
}

// The hash of one choice: the portrait hash mixed with its own multiple of φ.
constexpr std::uint64_t choice(std::uint64_t h, std::uint64_t k) { return mix(h ^ (k * kPhi)); }
// Fixes the wrapped products at compile time: twice kPhi needs 65 bits, and the leading 1 is
// dropped.
static_assert(2 * kPhi == 0x3c6ef372fe94f82aull && 7 * kPhi == 0x538454127b096493ull);

// Shared by several styles below, so an edit here reshapes all of them.
constexpr std::string_view kShortBack = "M30 50 C30 24 98 24 98 50 Z";
constexpr std::string_view kShortFront =
    "M29 56 C27 26 47 16 64 16 C82 16 101 26 99 56 C92 46 82 38 72 37 C66 45 52 48 40 45 C35 "
    "48 31 52 29 56 Z";

// Hair in two layers: `back` is painted before the body and head, `front` over the finished face.
// The position in kStyles matters, since draw computes indexes from it.
struct Style {
  std::string_view name;
  std::string_view back;
  std::string_view front;
};

// Men's styles first (0 to 2), then women's (3 to 6).
constexpr std::array<Style, 7> kStyles = {{
    {"short", kShortBack, kShortFront},
    {"spiky", kShortBack,
     "M29 56 C27 30 44 20 64 18 C84 20 101 30 99 56 L93 45 L87 51 L81 38 L73 46 L64 33 L56 46 "
     "L48 38 L42 51 L35 45 Z"},
    {"curly", kShortBack,
     "M29 56 C22 46 26 34 34 32 C34 22 46 16 54 20 C58 12 72 12 76 20 C84 16 96 22 94 32 C102 "
     "34 106 46 99 56 C94 48 88 42 80 42 C74 46 56 47 48 43 C40 44 34 50 29 56 Z"},
    {"long",
     "M25 58 C22 22 46 13 64 13 C84 13 106 22 103 58 L105 108 C96 112 88 110 84 104 L44 104 "
     "C40 110 32 112 23 108 Z",
     kShortFront},
    {"bob",
     "M27 56 C25 24 46 15 64 15 C82 15 103 24 101 56 L101 84 C95 88 89 86 86 82 L42 82 C39 86 "
     "33 88 27 84 Z",
     "M29 54 C29 26 47 17 64 17 C81 17 99 26 99 54 L93 49 L87 53 L81 47 L73 51 L64 45 L55 51 "
     "L47 47 L41 53 L35 49 Z"},
    {"ponytail", "M30 50 C30 24 98 24 98 50 Z M94 36 C118 34 122 70 108 88 C106 72 102 58 92 50 Z",
     kShortFront},
    {"bun", "M30 50 C30 24 98 24 98 50 Z M64 4 A13 13 0 1 1 63.9 4 Z", kShortFront},
}};

// draw takes the hash modulo the size of each palette, so adding a colour moves many members to
// another one, not just a few to the new one.
constexpr std::array<std::string_view, 10> kHair = {"#2b2233", "#4a2f22", "#7a4a2a", "#b5793a",
                                                    "#e2b553", "#b8463b", "#3d5a80", "#7b4fa0",
                                                    "#e07aa0", "#9aa5b1"};
constexpr std::array<std::string_view, 6> kSkin = {"#ffe3cc", "#f9d2b4", "#eeb98f",
                                                   "#d29a6c", "#a8714a", "#7c5236"};
constexpr std::array<std::string_view, 6> kEyes = {"#3b6ea5", "#3f7f5a", "#6b4f3a",
                                                   "#7b4fa0", "#2b2233", "#2a8c8c"};
constexpr std::array<std::string_view, 6> kBackground = {"#dfe7ff", "#ffe3ec", "#e2f6e9",
                                                         "#fff1d6", "#ece2ff", "#d9f3f6"};

enum class Accessory { None, Headset, Glasses, Beret, Cap, Tie };

struct Dress {
  std::string_view clothes;
  Accessory accessory;
};

// For a role that kRoles does not list, including the empty one.
constexpr Dress kPlain = {"#2f7f7a", Accessory::None};

struct RoleDress {
  std::string_view role;
  Dress dress;
};

// Searched from the top, the first match winning. The colour dresses the body and also tints the
// beret, the cap and the headset's microphone; glasses and tie have fixed colours.
constexpr std::array<RoleDress, 15> kRoles = {{
    {"chef", {"#4f5bd5", Accessory::Headset}},
    {"hr", {"#3b4a8c", Accessory::Tie}},
    {"finance", {"#3b4a8c", Accessory::Glasses}},
    {"designer", {"#c4573f", Accessory::Beret}},
    {"marketing", {"#c4573f", Accessory::Beret}},
    {"tech-writer", {"#c4573f", Accessory::Glasses}},
    {"assistant", {"#c4573f", Accessory::None}},
    {"reviewer", {"#2f7f7a", Accessory::Glasses}},
    {"validation", {"#2f7f7a", Accessory::Glasses}},
    {"functional-spec", {"#2f7f7a", Accessory::Glasses}},
    {"qa", {"#2f7f7a", Accessory::Cap}},
    {"devops", {"#2f7f7a", Accessory::Cap}},
    {"rf-dev", {"#2f7f7a", Accessory::Cap}},
    {"firmware-dev", {"#2f7f7a", Accessory::Cap}},
    {"hardware-dev", {"#2f7f7a", Accessory::Cap}},
}};

// The catalog id of the first skill; "chef" for a skill-less project manager.
std::string role_of(const Agent& a) {
  if (!a.skills.empty()) return skills::canonical(a.skills.front());
  // Other members without skills get an empty role, which matches no entry of kRoles.
  return a.id == "chef" ? "chef" : "";
}

Dress dress_of(const Agent& a) {
  std::string role = role_of(a);
  for (const auto& r : kRoles)
    if (r.role == role) return r.dress;
  return kPlain;
}

using Attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// One element without children, its attributes in the order given.
std::string leaf(std::string_view name, Attrs attrs) {
  std::string out = fmt::format("<{}", name);
  // Values are written as they are, without escaping, so they must hold no quotes or markup.
  // Callers here pass literals, table entries and a generated clip id; a member's name never
  // reaches the picture.
  for (const auto& [k, v] : attrs) out += fmt::format(" {}=\"{}\"", k, v);
  return out + "/>";
}

std::string open_tag(std::string_view name, Attrs attrs) {
  std::string out = leaf(name, attrs);
  // Removes the slash and bracket that leaf ends with, so the tag stays open and the caller has to
  // write the closing one.
  out.erase(out.size() - 2);
  return out + ">";
}

std::string eyes(std::string_view colour) {
  std::string out = "<g>";
  // Centres 50 and 78 lie 14 to either side of the middle, 64.
  for (auto cx : {"50", "78"})
    out +=
        leaf("ellipse", {{"cx", cx}, {"cy", "62"}, {"rx", "6"}, {"ry", "7.5"}, {"fill", colour}});
  for (auto cx : {"50", "78"})
    out += leaf("ellipse",
                {{"cx", cx}, {"cy", "63.5"}, {"rx", "3.6"}, {"ry", "5"}, {"fill", "#1d1724"}});
  // Highlights go on last, over the pupils. Both eyes use the same offsets, 2.2 to the right for
  // the large one (50 to 52.2, 78 to 80.2) and 1.7 to the left for the small one, so the light
  // seems to come from one side instead of being mirrored.
  out += leaf("circle", {{"cx", "52.2"}, {"cy", "59"}, {"r", "2.3"}, {"fill", "#fff"}});
  out += leaf("circle", {{"cx", "80.2"}, {"cy", "59"}, {"r", "2.3"}, {"fill", "#fff"}});
  out += leaf("circle", {{"cx", "48.3"}, {"cy", "65.5"}, {"r", "1.1"}, {"fill", "#fff"}});
  out += leaf("circle", {{"cx", "76.3"}, {"cy", "65.5"}, {"r", "1.1"}, {"fill", "#fff"}});
  return out + "</g>";
}

// Coordinates are absolute and fitted to the one head shape svg draws, so moving the head or the
// eyes means moving these too.
std::string accessory(Accessory a, std::string_view colour) {
  constexpr std::string_view kDark = "#3a3f58";
  switch (a) {
    case Accessory::None:
      return "";
    case Accessory::Headset:
      return leaf("path", {{"d", "M30 58 C30 22 98 22 98 58"},
                           {"fill", "none"},
                           {"stroke", kDark},
                           {"stroke-width", "5"}}) +
             leaf("rect", {{"x", "24"},
                           {"y", "52"},
                           {"width", "10"},
                           {"height", "18"},
                           {"rx", "5"},
                           {"fill", kDark}}) +
             leaf("rect", {{"x", "94"},
                           {"y", "52"},
                           {"width", "10"},
                           {"height", "18"},
                           {"rx", "5"},
                           {"fill", kDark}}) +
             leaf("path", {{"d", "M29 68 C30 80 40 84 50 82"},
                           {"fill", "none"},
                           {"stroke", kDark},
                           {"stroke-width", "3"}}) +
             leaf("circle", {{"cx", "51"}, {"cy", "82"}, {"r", "3.5"}, {"fill", colour}});
    case Accessory::Glasses:
      // The group carries fill and stroke for its children. The lenses share the eyes' centres,
      // and with radius 9 their inner edges are at 50 + 9 = 59 and 78 - 9 = 69, exactly where the
      // bridge starts and ends.
      return open_tag("g", {{"fill", "none"}, {"stroke", "#2b2233"}, {"stroke-width", "2.5"}}) +
             leaf("circle", {{"cx", "50"}, {"cy", "61"}, {"r", "9"}}) +
             leaf("circle", {{"cx", "78"}, {"cy", "61"}, {"r", "9"}}) +
             leaf("path", {{"d", "M59 61 L69 61"}}) + "</g>";
    case Accessory::Beret:
      return leaf("path",
                  {{"d", "M30 34 C34 14 90 10 100 30 C92 34 40 38 30 34 Z"}, {"fill", colour}}) +
             leaf("circle", {{"cx", "66"}, {"cy", "15"}, {"r", "3"}, {"fill", colour}});
    case Accessory::Cap:
      return leaf("path", {{"d", "M30 40 C30 16 98 16 98 40 Z"}, {"fill", colour}}) +
             leaf("path", {{"d", "M60 38 L108 40 C104 46 70 46 60 42 Z"},
                           {"fill", colour},
                           {"opacity", "0.85"}});
    case Accessory::Tie:
      return leaf("path", {{"d", "M60 94 L68 94 L66 100 L70 118 L64 124 L58 118 L62 100 Z"},
                           {"fill", "#c0392b"}});
  }
  return "";
}

struct Look {
  // Points into kStyles, and the colours view the constant palettes, so a Look owns nothing and is
  // cheap to copy.
  const Style* style;
  std::string_view hair, skin, eyes, background;
};

std::string svg(const Look& look, const Dress& dress, const std::string& clip) {
  std::string out =
      open_tag("svg", {{"xmlns", "http://www.w3.org/2000/svg"}, {"viewBox", "0 0 128 128"}});
  // A circle of radius 64 about the centre touches all four sides of the 128-unit box and makes
  // the portrait round.
  out += "<defs>" + open_tag("clipPath", {{"id", clip}}) +
         leaf("circle", {{"cx", "64"}, {"cy", "64"}, {"r", "64"}}) + "</clipPath></defs>";
  std::string url = fmt::format("url(#{})", clip);
  out += open_tag("g", {{"clip-path", url}});
  // SVG paints in document order, so from here on each element covers the ones before it;
  // reordering these lines changes what is hidden.
  out += leaf("rect", {{"width", "128"}, {"height", "128"}, {"fill", look.background}});
  out += leaf("path", {{"d", look.style->back}, {"fill", look.hair}});
  out += leaf("path", {{"d", "M26 128 C26 102 44 92 64 92 C84 92 102 102 102 128 Z"},
                       {"fill", dress.clothes}});
  // The neck spans y 80 to 94. The head, painted next, reaches down to 58 + 32 = 90 and hides its
  // top, while its foot overlaps the clothes, which begin at 92, so no gap shows.
  out += leaf("rect", {{"x", "57"},
                       {"y", "80"},
                       {"width", "14"},
                       {"height", "14"},
                       {"rx", "4"},
                       {"fill", look.skin}});
  out += leaf("ellipse",
              {{"cx", "64"}, {"cy", "58"}, {"rx", "35"}, {"ry", "32"}, {"fill", look.skin}});
  out += eyes(look.eyes);
  for (auto cx : {"41", "87"})
    out += leaf("ellipse", {{"cx", cx},
                            {"cy", "72"},
                            {"rx", "6"},
                            {"ry", "3.4"},
                            {"fill", "#ff8fa3"},
                            {"opacity", "0.5"}});
  out += leaf("path", {{"d", "M59.5 74 Q64 78.5 68.5 74"},
                       {"fill", "none"},
                       {"stroke", "#7a3b3b"},
                       {"stroke-width", "2.2"},
                       {"stroke-linecap", "round"}});
  // After the face, so that the fringe falls over the forehead; the accessory then goes on top of
  // the hair.
  out += leaf("path", {{"d", look.style->front}, {"fill", look.hair}});
  out += accessory(dress.accessory, dress.clothes);
  return out + "</g></svg>";
}

bool counts_as_woman(const Agent& a, std::uint64_t h) {
  if (a.id == "chef") return true;
  if (auto female = names::is_female(a.name)) return *female;
  // For a name the lookup does not know, the hash decides. It includes the seed, so such a member
  // can move between the two style groups from one seed to the next.
  return choice(h, 7) % 2 == 0;
}

}  // namespace

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Read as unsigned: a signed char of 0x80 or more would be sign-extended and flip the upper bits
  // of the hash. An empty input returns the starting value.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

Drawn draw(const Agent& agent, std::uint64_t seed) {
  // The separator keeps id "ab" with name "c" apart from id "a" with name "bc", which would both
  // hash as "abc" without it.
  std::uint64_t h = fnv1a(agent.id + ":" + agent.name) ^ (seed * kSeedFactor);
  std::uint64_t m = choice(h, 1);
  // With m = 10 a woman gets style 3 + 10 % 4 = 5, the ponytail, and a man 10 % 3 = 1, spiky. The
  // 3 and 4 here must follow the grouping in kStyles.
  std::size_t style = counts_as_woman(agent, h) ? 3 + m % 4 : m % 3;
  // Each feature has its own choice number, so its pick is not simply tied to another's; reusing a
  // number would link the two.
  Look look{&kStyles[style], kHair[choice(h, 3) % kHair.size()], kSkin[choice(h, 2) % kSkin.size()],
            kEyes[choice(h, 4) % kEyes.size()], kBackground[choice(h, 5) % kBackground.size()]};
  // The letter comes first because an XML id may not start with a digit. Two portraits can end up
  // with the same id, but as the clip circles are identical, either one cuts the same shape.
  std::string clip = fmt::format("c{}", h % 1'000'000);
  Drawn out;
  // Clothes and accessory are left out, so two members with the same face count as alike even when
  // dressed differently.
  out.look = fmt::format("{}|{}|{}|{}|{}", look.style->name, look.hair, look.skin, look.eyes,
                         look.background);
  out.svg = svg(look, dress_of(agent), clip);
  return out;
}

std::map<std::string, std::string> team(const std::vector<Agent>& members) {
  std::set<std::string> looks;
  std::map<std::string, std::string> out;
  for (const Agent& a : members) {
    std::optional<Drawn> kept;
    for (std::uint64_t seed = 0; seed < kSeeds && !kept; ++seed) {
      Drawn d = draw(a, seed);
      // insert reports whether the look was new and reserves it in the same step. Only earlier
      // members influence the result, so appending one to the team leaves the other portraits as
      // they were.
      if (looks.insert(d.look).second) kept = std::move(d);
    }
    out[a.id] = kept ? kept->svg : draw(a, 0).svg;
  }
  return out;
}

}  // namespace pelko::portrait
