/*
 * Converts bytes to padded Base64 text and back through one alphabet: encode indexes it directly,
 * decode uses a reverse table computed from it at compile time. decode checks symbols, length and
 * padding before it produces a byte, and the leftover bits last.
 */
#include "core/base/base64.hpp"

#include <array>
#include <cstdint>

#include "core/base/error.hpp"

namespace pelko::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kValues = [] {
  // -1 marks a byte outside the alphabet, "=" included, so decode has to test padding separately.
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

int value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n input bytes give n + 1 symbols, then "=": the single byte 0x4d makes group 0x4d0000 and
    // "TQ==".
    for (std::size_t k = 0; k < 4; ++k)
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=');
  }
  return out;
}

std::string decode(std::string_view text) {
  // The symbols, then the padding: nothing but "=" may follow the first "=".
  std::size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool ok = i < symbols ? value_of(text[i]) >= 0 : text[i] == '=';
    if (!ok) fail("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i);
  }
  std::size_t tail = symbols % 4;
  // One symbol alone carries fewer than eight bits.
  if (tail == 1) fail("Invalid input length: {}", symbols);
  std::size_t padding = text.size() - symbols;
  if (padding != (tail == 0 ? 0 : 4 - tail)) fail("Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // The first loop has already rejected symbols valued -1. Old bits may shift out at the top, as
    // at most 12 are still needed.
    bits = bits << 6 | static_cast<std::uint32_t>(value_of(text[i]));
    held += 6;
    // For "TQ==", 19 and 16 make 1232 with 12 bits held; 1232 >> 4 gives 0x4d and leaves four zero
    // bits.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  // A canonical text leaves the bits after the last byte at zero.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0)
    fail("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[symbols - 1]),
         symbols - 1);
  return out;
}

}  // namespace pelko::base64
