// Release signatures in the minisign format: Ed25519 over the package (legacy "Ed") or over
// its BLAKE2b-512 digest ("ED"), and a global signature over that signature and the trusted
// comment, which may name the version the release was signed for.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The text of a public key file (a comment line, then the key line), or its key line alone.
PublicKey read_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted comment, global
// signature, one a line.
Signature read_signature(std::string_view text);

// Throws unless `sig` is `key`'s signature of the file's bytes and of its own trusted
// comment. A prehashed signature reads the file piece by piece; a legacy one, over the bytes
// themselves, maps the file rather than reading it into memory.
void verify(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

// The text after "version:" in the first tab-separated field of a trusted comment that
// begins with it; nullopt when no field does.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// What the feed carries: both texts are the base64 of a whole key file and of a whole
// signature file. Verifies the file, then that a version the signature names is `announced`.
void verify_package(const std::filesystem::path& file, std::string_view signature_base64,
                    std::string_view pubkey_base64, std::string_view announced);

}  // namespace pelko::update
