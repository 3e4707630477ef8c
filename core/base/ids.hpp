// Identifiers and tokens: random version-4 UUIDs and hexadecimal tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelko {

// Cryptographically secure random bytes from the kernel.
void random_bytes(void* out, std::size_t size);
// A random version-4 UUID, hyphenated and lower case.
std::string uuid_v4();
// The same without hyphens (32 lower-case hexadecimal digits).
std::string uuid_v4_simple();
// Whether the text has a UUID's hyphenated form: 8-4-4-4-12 hexadecimal digits, either case.
bool is_uuid(std::string_view text);
// Two simple UUIDs one after the other: the 64-character tokens (pairing, agent tools).
std::string uuid_token();
// Lower-case hexadecimal of `size` random bytes.
std::string random_hex(std::size_t size);
// Lower-case hexadecimal of arbitrary bytes.
std::string to_hex(const void* data, std::size_t size);

}  // namespace pelko
