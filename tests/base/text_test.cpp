/*
 * Pins the exact output of the pelko base helpers for text, identifiers, time and errors. Text
 * cases concentrate on input where bytes, characters and ASCII rules disagree; random identifiers
 * are checked by shape, since their values change on each call. The tests share no state and can
 * run in any order.
 */
#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/ids.hpp"
#include "core/base/time.hpp"

using namespace pelko;

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain é", "plain é"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated three-byte sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                    // one replacement for the prefix
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_TRUE(is_utf8(utf8_lossy(c.in)));
  }
  // F5 would start a value above U+10FFFF, the last code point, so the sequence is refused even
  // though its three continuation bytes are well formed.
  EXPECT_FALSE(is_utf8("\xF5\x80\x80\x80"));
}

TEST(Text, CountsAndCutsScalarValues) {
  std::string s = "aé😀b";
  // The string takes 1 + 2 + 4 + 1 = 8 bytes but holds four scalar values; a cut counted in bytes
  // would split é or the emoji.
  EXPECT_EQ(count_chars(s), 4u);
  EXPECT_EQ(first_chars(s, 2), "aé");
  EXPECT_EQ(last_chars(s, 2), "😀b");
  EXPECT_EQ(first_chars(s, 10), s);
  EXPECT_EQ(last_chars(s, 0), "");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u00a0\u3000 x y\n\u2029"), "x y");
  EXPECT_EQ(trim("\u200b"), "\u200b");  // zero width space is not White_Space
  EXPECT_TRUE(is_blank(" \t\u2003"));
  EXPECT_EQ(trim_end("é  "), "é");
}

TEST(Text, CaseMappings) {
  EXPECT_TRUE(ascii_iequal("Dev-1", "dEV-1"));
  EXPECT_FALSE(ascii_iequal("Léa", "LÉA"));
  EXPECT_FALSE(ascii_iequal("Lea", "Lea "));
  // İ lowers to two scalar values, i and a combining dot, so the result can hold more characters
  // than the input.
  EXPECT_EQ(unicode_lower("ÉMILE Œ İ"), "émile œ i̇");
  EXPECT_EQ(unicode_upper("straße ﬁ é"), "STRASSE FI É");
}

TEST(Text, PercentEncoding) {
  EXPECT_EQ(encode("a b/é"), "a%20b%2F%C3%A9");
  EXPECT_EQ(encode("AZaz09-._~"), "AZaz09-._~");
}

TEST(Ids, UuidsAndTokens) {
  std::string u = uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  // The version 4 layout fixes the top two bits of this digit to 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  std::string t = uuid_token();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, uuid_token());
  // The argument counts bytes, and each byte gives two hex digits.
  EXPECT_EQ(random_hex(32).size(), 64u);
}

TEST(Time, BeforeEpochIsZero) {
  using namespace std::chrono;
  EXPECT_EQ(to_ms(system_clock::time_point(seconds(-5))), 0u);
  // 1.999999 ms is cut down to 1, not rounded to 2.
  EXPECT_EQ(to_ms(system_clock::time_point(nanoseconds(1'999'999))), 1u);
  EXPECT_GT(now_ms(), 1'700'000'000'000u);
}

TEST(Errors, ChainDisplaysJoined) {
  try {
    with_context("impossible de lire x", [] { fail("permission {}", "refusée"); });
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "impossible de lire x");
    EXPECT_EQ(display(e), "impossible de lire x: permission refusée");
  }
}
