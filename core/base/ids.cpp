/*
 * Draws bytes from the kernel's random source and turns them into lower-case hexadecimal text. The
 * identifier builders start from random_bytes and end in to_hex, and the hyphenated and double
 * forms are both made from the simple 32-digit one. The form check stands apart and looks at
 * nothing but the text.
 */
#include "core/base/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/base/error.hpp"

namespace pelko {

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes where the last call stopped.
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("getrandom failed: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string to_hex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  return out;
}

std::string random_hex(std::size_t size) {
  std::string bytes(size, '\0');
  random_bytes(bytes.data(), size);
  return to_hex(bytes.data(), size);
}

std::string uuid_v4_simple() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  // Version 4 fills the high half of byte 6 and the variant bits 10 top byte 8: 0xAB becomes 0x4B,
  // 0xFF becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return to_hex(b.data(), b.size());
}

std::string uuid_v4() {
  std::string s = uuid_v4_simple();
  return s.substr(0, 8) + '-' + s.substr(8, 4) + '-' + s.substr(12, 4) + '-' + s.substr(16, 4) +
         '-' + s.substr(20);
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  return true;
}

std::string uuid_token() { return uuid_v4_simple() + uuid_v4_simple(); }

}  // namespace pelko
