// Text helpers: UTF-8 validation and lossy decoding, scalar counting, Unicode white
// space, percent-encoding. White space and case need ICU (unicode.cpp, in pelko_unicode);
// the rest works on bytes alone (text.cpp, in the guard's light foundations).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelko {

bool is_utf8(std::string_view bytes);
// Each invalid sequence (maximal subpart) becomes U+FFFD; valid text comes back as is.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t count_chars(std::string_view text);
// The first / last `n` scalar values.
std::string first_chars(std::string_view text, std::size_t n);
std::string last_chars(std::string_view text, std::size_t n);
// The longest start of at most `max_bytes` bytes that ends on a character boundary.
std::string first_bytes(std::string_view text, std::size_t max_bytes);

// Unicode White_Space at both ends (or one end) removed.
std::string trim(std::string_view text);
std::string trim_start(std::string_view text);
std::string trim_end(std::string_view text);
bool is_blank(std::string_view text);
bool is_white_space(char32_t c);

// The lines of a text, without their "\n" or "\r\n"; a final line end opens no empty line.
std::vector<std::string_view> lines_of(std::string_view text);

// Percent-encoding: every byte but ASCII letters, digits, '-', '.', '_' and '~' becomes
// '%' and two upper-case hexadecimal digits.
std::string encode(std::string_view text);

std::string ascii_lower(std::string_view text);
// Equal once ASCII letters are folded; every other byte must match ("Léa" and "LÉA" differ).
bool ascii_iequal(std::string_view a, std::string_view b);
// Full Unicode case mappings of valid UTF-8 text, language-neutral ("ß" upper-cases to "SS").
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// The text as a debugging representation: between double quotes, with quotes, backslashes
// and control characters escaped (invalid UTF-8 replaced first).
std::string debug_quoted(std::string_view text);

// The parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Decodes the scalar value at `pos` of valid UTF-8 text and advances `pos`.
char32_t next_char(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace pelko
