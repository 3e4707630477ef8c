/*
 * Byte-level text work that needs no Unicode tables: checking and repairing UTF-8, cutting text by
 * characters or by bytes, splitting lines, escaping and ASCII case folding. Validation and repair
 * both walk the input with valid_length, which gives either the step to advance or the length to
 * replace. Counting and cutting look only at continuation bytes, and next_char takes the length
 * from the lead byte without checking it, so both expect valid UTF-8; debug_quoted therefore
 * repairs its input before decoding. No state is kept between calls.
 */
#include "core/base/text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pelko {
namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` = the length of its
// maximal invalid subpart (at least 1).
std::size_t valid_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte only. Raising `lo` after E0 and F0 rejects overlong
  // forms, lowering `hi` after ED rejects surrogates, and lowering it after F4 stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is invalid too; `bad` then covers the bytes that
    // are present.
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // Grows with each accepted byte: for E2 82 41 it ends at 2, so the caller replaces E2 82 once
    // and reads 41 again as "A".
    bad = k + 1;
  }
  return need + 1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0, bad; i < bytes.size();) {
    std::size_t n = valid_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0, bad; i < bytes.size();) {
    std::size_t n = valid_length(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // One replacement per maximal subpart: the prefix that was still valid.
      i += bad;
    }
  }
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += !is_continuation(c);
  return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      // Tested before counting, so the cut falls on the lead byte after the n-th character and
      // keeps that character's continuation bytes: two characters of "aéb" give three bytes.
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string last_chars(std::string_view text, std::size_t n) {
  // Without this, the pre-incremented count would never equal 0 and the whole text would come
  // back.
  if (n == 0) return {};
  std::size_t count = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (!is_continuation(static_cast<unsigned char>(text[i])) && ++count == n)
      return std::string(text.substr(i));
  }
  return std::string(text);
}

std::string first_bytes(std::string_view text, std::size_t max_bytes) {
  // Also keeps `text[n]` below in range. That byte is the first one dropped: if it is a
  // continuation byte the cut would split a character, so "é" limited to 1 byte gives an empty
  // string.
  if (max_bytes >= text.size()) return std::string(text);
  std::size_t n = max_bytes;
  while (n > 0 && is_continuation(static_cast<unsigned char>(text[n]))) --n;
  return std::string(text.substr(0, n));
}

char32_t next_char(std::string_view s, std::size_t& pos) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes. `pos` must be below the size on entry.
  char32_t v = c & (0x3F >> extra);
  for (int k = 1; k <= extra && pos + k < s.size(); ++k) v = (v << 6) | (b(pos + k) & 0x3F);
  pos += extra + 1;
  return v;
}

// The value is not checked, so callers pass a scalar value. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The views point into `text`, whose bytes must outlive them. "a\r\n\nb\n" gives "a", "" and "b":
// after the last "\n" nothing is left and the loop ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep the `kHex` index within 0 to 15 for non-ASCII input: "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes must be compared first, since this form of std::equal would read past the end of a
  // shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string valid = utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t pos = 0; pos < valid.size();) {
    char32_t c = next_char(valid, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

}  // namespace pelko
