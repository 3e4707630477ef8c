/*
 * Trims and tests white space by Unicode rules, and maps case through ICU. Trimming decodes one
 * character at a time with next_char and stops at the first that is not white space; the blank
 * test is a trim that leaves nothing. Case mapping converts UTF-8 to ICU's string type and back.
 */
#include "core/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

// The text helpers that need ICU's tables, apart from the byte-level ones: the guard links
// those and must not load ICU.
namespace pelko {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!is_white_space(next_char(text, next))) break;
    i = next;
  }
  return std::string(text.substr(i));
}

std::string trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back to the lead byte so that next_char sees a whole character: U+3000 goes as three
    // bytes at once.
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t p = start;
    if (!is_white_space(next_char(text, p))) break;
    end = start;
  }
  return std::string(text.substr(0, end));
}

std::string trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::string unicode_lower(std::string_view text) {
  // The root locale keeps Turkish rules, for one, from turning "I" into a dotless "ı".
  return from_icu(to_icu(text).toLower(icu::Locale::getRoot()));
}

std::string unicode_upper(std::string_view text) {
  return from_icu(to_icu(text).toUpper(icu::Locale::getRoot()));
}

}  // namespace pelko
