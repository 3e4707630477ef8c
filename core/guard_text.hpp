// UTF-8 and white-space helpers of the guard process. They stay free of ICU so that a
// tool call loads nothing but the C and C++ runtimes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::guard {

inline constexpr char32_t kInvalidScalar = 0xFFFFFFFF;

// The scalar value at `pos`, advancing `pos`. An invalid sequence gives kInvalidScalar
// and advances past its maximal subpart (at least one byte).
char32_t next_scalar(std::string_view text, std::size_t& pos);

bool valid_utf8(std::string_view bytes);
// Each invalid sequence becomes U+FFFD: how the guard shows a path in a message.
std::string lossy_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_space(char32_t c);
// White space removed at both ends.
std::string trim_space(std::string_view text);
// Trimmed, and every inner run of white space made one space.
std::string collapse_space(std::string_view text);

}  // namespace pelko::guard
