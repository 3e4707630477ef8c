/*
 * Checks package verification end to end: SigningKey signs a temporary package, verify_package
 * gets the file, signature, public key and announced version, and display_of turns the outcome
 * into text, "no error" on acceptance. One test covers both signature kinds and the version named
 * in the trusted comment; the other spoils one input at a time and pins the refusal.
 */
#include "desktop/update/minisign.hpp"

#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "support/errors.hpp"
#include "support/update_fixture.hpp"

using namespace pelko;
using namespace pelko::update;
using pelko::test::display_of;
using pelko::test::SigningKey;
using pelko::test::TempDir;
using pelko::test::write_text;

namespace {

// Package bytes with a zero byte inside: the signature covers every byte, not a C string.
constexpr char kPackage[] = "\x1f\x8b\x08 package bytes \0 and more";

// Members initialise in declaration order: file is built from dir, so dir must stay above it, and
// the constructor body then writes bytes there.
struct Signed {
  TempDir dir;
  // The explicit length carries the copy past the inner zero byte, and the minus one leaves out
  // the literal's own terminator.
  std::string bytes = std::string(kPackage, sizeof kPackage - 1);
  std::filesystem::path file = dir / "pkg.tar.gz";
  Signed() { write_text(file, bytes); }
};

}  // namespace

TEST(UpdateSignature, BothKindsVerifyAndTheSignedVersionMustMatch) {
  SigningKey key;
  Signed pkg;
  struct Case {
    SigningKey::Sign how;
    std::string announced;
    std::string text;  // empty: accepted
  };
  const std::string mismatch =
      "The update was signed for version 2.2.0 but the update endpoint announced version 2.1.0. "
      "The endpoint response may have been tampered with to force installing a different release.";
  // A leading v is ignored before a semantic version, so v2.1.0 matches 2.1.0, but vnightly stays
  // different from nightly.
  for (const auto& c : std::vector<Case>{
           {{}, "2.1.0", ""},  // minisign's own comment names no version
           {{.legacy = true}, "2.1.0", ""},
           {{.trusted_comment = "timestamp:1\tversion:v2.1.0\tfile:pkg"}, "2.1.0", ""},
           {{.trusted_comment = "version:2.1.0", .legacy = true}, "2.1.0", ""},
           {{.trusted_comment = "version:2.2.0"}, "2.1.0", mismatch},
           {{.trusted_comment = "file:pkg\tversion:nightly"}, "nightly", ""},
           {{.trusted_comment = "version:vnightly"}, "nightly",
            "The update was signed for version vnightly but the update endpoint announced version "
            "nightly. The endpoint response may have been tampered with to force installing a "
            "different release."},
       }) {
    std::string sig = key.sign(pkg.file, c.how);
    std::string got = display_of([&] { verify_package(pkg.file, sig, key.pubkey(), c.announced); });
    EXPECT_EQ(got, c.text.empty() ? "no error" : c.text) << c.how.trusted_comment;
  }
}

TEST(UpdateSignature, RefusesWhatTheKeyDidNotSign) {
  SigningKey key, other;
  Signed pkg;
  std::string sig = key.sign(pkg.file);
  auto refusal = [&](const std::filesystem::path& file, const std::string& signature,
                     const std::string& pub) {
    return display_of([&] { verify_package(file, signature, pub, "2.1.0"); });
  };
  std::string tampered = pkg.bytes;
  // Index 12 is the b of "bytes"; flipping its lowest bit makes it c and leaves the length
  // unchanged.
  tampered[12] ^= 1;
  const auto tampered_file = pkg.dir / "tampered.tar.gz";
  write_text(tampered_file, tampered);
  EXPECT_EQ(refusal(tampered_file, sig, key.pubkey()), "signature verification failed");
  EXPECT_EQ(refusal(tampered_file, key.sign(pkg.file, {.legacy = true}), key.pubkey()),
            "signature verification failed");
  // A byte more, or no byte at all (nothing to map): every byte of the file is signed.
  write_text(tampered_file, pkg.bytes + "x");
  EXPECT_EQ(refusal(tampered_file, sig, key.pubkey()), "signature verification failed");
  write_text(tampered_file, "");
  EXPECT_EQ(refusal(tampered_file, key.sign(pkg.file, {.legacy = true}), key.pubkey()),
            "signature verification failed");
  EXPECT_TRUE(refusal(pkg.file, sig, other.pubkey()).starts_with("the signature was made with key "));
  // Symbol 32 is the space after "not", at offset 3 counted from zero.
  EXPECT_EQ(refusal(pkg.file, "not base64!", key.pubkey()),
            "invalid signature: Invalid symbol 32, offset 3.");
  EXPECT_TRUE(refusal(pkg.file, sig, "AAAA").starts_with("invalid public key"));

  // A trusted comment changed after signing: the global signature no longer holds.
  std::string text = base64::decode(sig);
  // The searched text is 18 characters long, counting its newline, so at points to the first
  // character of the comment itself.
  auto at = text.find("\ntrusted comment: ") + 18;
  text.insert(at, "version:9.9.9\t");
  // 9.9.9 also differs from the announced 2.1.0, yet the comment's signature error must be
  // reported, not the version mismatch.
  EXPECT_EQ(refusal(pkg.file, base64::encode(text), key.pubkey()), "trusted comment verification failed");
}
