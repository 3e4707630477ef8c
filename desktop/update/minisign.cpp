/*
 * Proves that a package file was signed with a given minisign key. verify_package removes the
 * outer base64 from key and signature, the two readers cut the texts into fixed-size fields, and
 * verify compares the key ids, then tests the signature over the file and the one over the trusted
 * comment. Only then is the version in that comment compared with the announced one. Failures
 * throw, so a normal return is the sign of success.
 */
#include "desktop/update/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/base/base64.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "desktop/update/semver.hpp"

namespace pelko::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void need_sodium() {
  // sodium_init gives 1 when the library is already initialised, so calling this before each
  // verification does no harm.
  if (sodium_init() < 0) fail("libsodium could not be initialised");
}

// Reads N bytes whatever the length of `bytes`, so callers must check the size first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

// As minisign prints it: the eight bytes read as a little-endian number, in hexadecimal.
std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::string out;
  // Walks from the last byte to the first: 01 02 03 04 05 06 07 08 prints as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

// A whole file mapped read-only: its pages come from the page cache, not the heap.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) files::throw_errno(file.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      files::throw_errno(file.string());
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null pointer and size 0. The mapping
    // does not depend on the descriptor, which can be closed right away.
    if (size_ > 0) data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data_ == MAP_FAILED) files::throw_errno(file.string());
  }
  ~MappedFile() {
    if (data_ && data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  // A copy would unmap the same pages a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

Digest blake2b_of(const std::filesystem::path& file) {
  crypto_generichash_state state;
  // No key and the full 64 bytes of output, as minisign's prehashed form requires; another length
  // would give a different digest, not a shorter one.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  files::read_pieces(file, [&state](std::string_view piece) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
  });
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

bool signature_holds(const Signature& sig, const PublicKey& key,
                     const std::filesystem::path& file) {
  // A prehashed signature covers the 64-byte digest, so the file can be read in pieces. The other
  // form covers the file's own bytes, which libsodium wants as one contiguous buffer, hence the
  // mapping.
  if (sig.prehashed) {
    Digest digest = blake2b_of(file);
    return crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                       key.key.data()) == 0;
  }
  MappedFile bytes(file);
  return crypto_sign_verify_detached(sig.signature.data(), bytes.data(), bytes.size(),
                                     key.key.data()) == 0;
}

std::string decode(std::string_view what, std::string_view text) {
  return with_context(fmt::format("invalid {}", what), [&] { return base64::decode(text); });
}

}  // namespace

PublicKey read_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // The comment line is optional: a text holding just the key line is read too.
  if (!lines.empty() && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.empty()) fail("invalid public key: no key line");
  std::string raw = decode("public key", lines[0]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The exact length is what allows the
  // fixed offsets below.
  if (raw.size() != 42) fail("invalid public key: {} bytes instead of 42", raw.size());
  if (raw.compare(0, 2, "Ed") != 0) fail("unsupported public key algorithm");
  PublicKey key;
  copy_into(key.key_id, std::string_view(raw).substr(2, 8));
  copy_into(key.key, std::string_view(raw).substr(10, 32));
  return key;
}

Signature read_signature(std::string_view text) {
  auto lines = lines_of(text);
  // The lines are, in order, untrusted comment, signature, trusted comment and global signature;
  // further lines are ignored.
  if (lines.size() < 4) fail("invalid signature: {} lines instead of 4", lines.size());
  if (!lines[0].starts_with(kUntrusted)) fail("invalid signature: no untrusted comment line");
  if (!lines[2].starts_with(kTrusted)) fail("invalid signature: no trusted comment line");
  std::string raw = decode("signature", lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (raw.size() != 74) fail("invalid signature: {} bytes instead of 74", raw.size());
  Signature sig;
  // The case of the second letter matters: "ED" signs the digest, "Ed" the file itself.
  if (raw.compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw.compare(0, 2, "Ed") != 0) {
    fail("unsupported signature algorithm");
  }
  copy_into(sig.key_id, std::string_view(raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(raw).substr(10, 64));
  // Kept without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::string global = decode("global signature", lines[3]);
  if (global.size() != 64) fail("invalid global signature: {} bytes instead of 64", global.size());
  copy_into(sig.global_signature, global);
  return sig;
}

void verify(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  need_sodium();
  // The id only names a key and proves nothing; comparing it first gives a wrong key a clearer
  // message than a failed signature.
  if (sig.key_id != key.key_id)
    fail("the signature was made with key {}, not with the trusted key {}",
         key_id_text(sig.key_id), key_id_text(key.key_id));
  if (!signature_holds(sig, key, file)) fail("signature verification failed");
  // The trusted comment is only trusted once the global signature holds over it.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  // The signed message is the 64 signature bytes followed by the comment, which ties the two
  // together: a comment taken from another signature does not hold.
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    fail("trusted comment verification failed");
}

std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  for (;;) {
    auto tab = comment.find('\t');
    // Without a further tab, substr takes all that remains, so the last field is still examined
    // before the loop gives up. "timestamp:5\tversion:1.4.0" drops its first field, then returns
    // "1.4.0".
    std::string_view field = comment.substr(0, tab);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

void verify_package(const std::filesystem::path& file, std::string_view signature_base64,
                    std::string_view pubkey_base64, std::string_view announced) {
  // Two layers of base64: the outer one wraps the whole key text, whose key line is base64 again.
  PublicKey key = read_public_key(decode("public key", pubkey_base64));
  Signature sig = read_signature(decode("signature", signature_base64));
  // Must come before signed_version, since the comment counts for nothing until its signature has
  // held.
  verify(key, sig, file);
  auto signed_for = signed_version(sig.trusted_comment);
  if (!signed_for) return;
  auto a = parse_semver(strip_v(*signed_for)), b = parse_semver(strip_v(announced));
  // When both parse they are compared as versions, so "v1.4.0" matches "1.4.0"; otherwise the
  // texts must be identical, leading "v" included.
  bool same = a && b ? *a == *b : *signed_for == announced;
  if (!same)
    fail("The update was signed for version {} but the update endpoint announced version {}. "
         "The endpoint response may have been tampered with to force installing a different "
         "release.",
         *signed_for, announced);
}

}  // namespace pelko::update
