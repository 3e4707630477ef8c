// Base64 with the standard alphabet ("+", "/") and "=" padding, as clients send file contents
// and request bodies.
#pragma once

#include <string>
#include <string_view>

namespace pelko::base64 {

// Padded to a multiple of four characters.
std::string encode(std::string_view bytes);

// Strict: padding required and canonical, no white space, unused bits of the last symbol zero.
// Fails with "Invalid symbol {}, offset {}." (the byte's value), "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." or "Invalid padding".
std::string decode(std::string_view text);

}  // namespace pelko::base64
