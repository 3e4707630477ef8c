/*
 * Checks base64 against fixed pairs in both directions and pins the exact message of each refusal.
 */
#include "core/base/base64.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"

namespace pelko {
namespace {

// Returns a marker when nothing is thrown, so a wrongly accepted text fails the comparison.
std::string decode_error(std::string_view text) {
  try {
    base64::decode(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "decoded";
}

TEST(Base64, RoundTrips) {
  // The explicit length 3 keeps the leading zero byte, where a plain literal would end.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64::encode(bytes), text);
    EXPECT_EQ(base64::decode(text), bytes) << text;
  }
}

TEST(Base64, RefusalsNameTheFault) {
  // A last symbol must leave its unused bits zero: "Zg==" decodes, but "Zh==" sets the lowest bit
  // of a symbol that carries only two bits of data.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"a===", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm-_", "Invalid symbol 45, offset 2."},
      {"Zg=a", "Invalid symbol 97, offset 3."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(decode_error(text), error) << text;
}

}  // namespace
}  // namespace pelko
