// The pairing QR code: read back by independent tools (librsvg draws it, zbar decodes it), and
// its drawing checked module by module: level, quiet zone, size and colours.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <vector>

#include "core/core.hpp"
#include "support/temp.hpp"

namespace pelko {
namespace {

using test::TempDir;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The dark modules of the drawing, by module position, and its geometry.
struct Drawing {
  int side = 0;
  int scale = 0;
  int modules = 0;  // symbol plus quiet zone, per side
  std::set<std::pair<int, int>> dark;
  std::set<std::string> elements;
};

Drawing read_drawing(const std::string& svg) {
  Drawing d;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(<svg[^>]* width="(\d+)" height="(\d+)")re")));
  d.side = std::stoi(m[1]);
  EXPECT_EQ(m[1], m[2]);
  std::regex element(R"(<(\w+))");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element);
       it != std::sregex_iterator(); ++it)
    d.elements.insert((*it)[1]);
  std::regex square(R"(M(\d+),(\d+)h(\d+)v\3h-\3z)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
    d.scale = std::stoi((*it)[3]);
    d.dark.insert({std::stoi((*it)[1]) / d.scale, std::stoi((*it)[2]) / d.scale});
  }
  if (d.scale) d.modules = d.side / d.scale;
  return d;
}

// The error-correction level written in the symbol's format information, next to the top-left
// finder: 0 for M, 1 for L, 2 for H, 3 for Q.
int level_of(const Drawing& d, int quiet) {
  auto bit = [&](int x, int y) { return d.dark.count({x + quiet, y + quiet}) ? 1 : 0; };
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= bit(8, i) << i;
  bits |= bit(8, 7) << 6;
  bits |= bit(8, 8) << 7;
  bits |= bit(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= bit(14 - i, 8) << i;
  return ((bits ^ 0x5412) >> 13) & 3;
}

TEST(PairingQr, DecodesToTheLinkAtLevelMWithQuietZoneSizeAndColours) {
  TempDir dir;
  Core core = Core::create(dir / "config", 7777);
  core.set_skills_server(SkillsServer{"https://relais.example.org/", "jeton secret"});
  std::string link = core.pairing_uri();
  std::string svg = core.pairing_qr_svg();

  test::write_text(dir / "qr.svg", svg);
  std::string d = dir.path().string();
  run("rsvg-convert -b white -o '" + d + "/qr.png' '" + d + "/qr.svg'");
  EXPECT_EQ(run("zbarimg --quiet --raw '" + d + "/qr.png'"), link + "\n");

  Drawing drawing = read_drawing(svg);
  EXPECT_EQ(drawing.elements, (std::set<std::string>{"svg", "rect", "path"}));
  EXPECT_GE(drawing.side, 280);
  ASSERT_GT(drawing.scale, 0);
  EXPECT_EQ(drawing.side % drawing.scale, 0);
  EXPECT_LT((drawing.modules) * (drawing.scale - 1), 280) << "the smallest scale that reaches 280";
  EXPECT_NE(svg.find(R"(<rect width=")" + std::to_string(drawing.side) + R"(" height=")" +
                     std::to_string(drawing.side) + R"(" fill="#fff"/>)"),
            std::string::npos);
  EXPECT_NE(svg.find(R"(<path fill="#000" d=")"), std::string::npos);

  constexpr int kQuiet = 4;
  int symbol = drawing.modules - 2 * kQuiet;
  EXPECT_EQ((symbol - 17) % 4, 0) << "a QR symbol side is 17 + 4 × version";
  for (auto [x, y] : drawing.dark) {
    EXPECT_GE(std::min(x, y), kQuiet);
    EXPECT_LT(std::max(x, y), kQuiet + symbol);
  }
  // The top-left finder sits right inside the quiet zone.
  EXPECT_TRUE(drawing.dark.count({kQuiet, kQuiet}));
  EXPECT_EQ(level_of(drawing, kQuiet), 0);
}

TEST(PairingQr, ALinkTooLongForAnySymbolIsTheEncodersError) {
  TempDir dir;
  Core core = Core::create(dir / "config", 7777);
  core.set_skills_server(SkillsServer{"https://" + std::string(3000, 'r') + ".example", "t"});
  EXPECT_THROW(core.pairing_qr_svg(), Error);
}

}  // namespace
}  // namespace pelko
