/*
 * Decodes UTF-8 one scalar value at a time and builds validation, lossy copying and white-space
 * cleaning on that one decoder. Each loop passes its index to next_scalar, which moves it on by at
 * least one byte, so the loops end on any input. The white-space helpers copy a scalar's original
 * bytes, so an invalid sequence passes through them unchanged; the lossy copy replaces it.
 */
#include "core/guard_text.hpp"

namespace pelko::guard {

// The caller must keep pos below s.size(): the first byte is read unchecked.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  std::size_t need;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    // The narrower second byte shuts out overlong forms (E0 80, F0 80), surrogates (ED A0 would be
    // U+D800) and values above U+10FFFF (F4 90).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kInvalidScalar;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    unsigned char x = i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
    if (i >= s.size() || x < (k == 0 ? lo : 0x80) || x > (k == 0 ? hi : 0xBF)) {
      // The offending byte is not consumed: E2 82 41 gives one invalid scalar and leaves pos on
      // 41, read next as 'A'.
      pos = i;
      return kInvalidScalar;
    }
    value = (value << 6) | (x & 0x3F);
  }
  pos = i;
  return value;
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();)
    if (next_scalar(bytes, i) == kInvalidScalar) return false;
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t start = i;
    if (next_scalar(bytes, i) == kInvalidScalar)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string collapse_space(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    if (is_space(next_scalar(text, i))) {
      // White space before the first kept scalar leaves no gap, and a gap at the end is not
      // written out.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string trim_space(std::string_view text) {
  std::size_t first = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    if (is_space(next_scalar(text, i))) continue;
    if (first == std::string_view::npos) first = start;
    end = i;
  }
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, end - first));
}

}  // namespace pelko::guard
