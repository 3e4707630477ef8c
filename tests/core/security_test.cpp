/*
 * Checks the TLS identity that security::load_or_create_tls keeps in a folder, and the hash behind
 * its fingerprint. The TLS tests work in throwaway folders: they let the call create or reload
 * cert.der and key.der, then compare the bytes on disk, the returned fingerprint and the
 * certificate that an in-memory handshake serves. Failing calls go through error_of, which turns a
 * thrown Error into a value so that its message can be compared. The rule behind the failure tests
 * is that an absent file leads to a new pair, while a file that exists but cannot be used makes
 * the call fail.
 */
#include "core/security.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::read_text;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

// Returns null when the bytes do not start with a DER certificate; otherwise the caller owns the
// result and must free it with X509_free. The decoder advances the pointer it is given, so it gets
// the local p.
X509* parse_cert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Drives a TLS handshake between the server configuration and a client that trusts
// anything, over memory BIOs; returns the DER of the certificate the client saw.
std::string handshake(SSL_CTX* server_ctx) {
  // A new client context has peer verification off by default, which lets the self-signed
  // certificate through.
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  BIO *client_io, *server_io;
  BIO_new_bio_pair(&client_io, 0, &server_io, 0);
  // With the same BIO for reading and writing, SSL_set_bio takes over one reference, so SSL_free
  // releases the BIO and nothing here frees it separately.
  SSL_set_bio(client, client_io, client_io);
  SSL_set_bio(server, server_io, server_io);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool client_done = false, server_done = false;
  // Neither side blocks: a handshake call that lacks the peer's bytes returns at once, so the two
  // take turns until both report 1. The limit of 20 rounds ends a handshake that can never finish,
  // and the result then stays empty.
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    if (!client_done) client_done = SSL_do_handshake(client) == 1;
    if (!server_done) server_done = SSL_do_handshake(server) == 1;
  }
  std::string der;
  if (client_done && server_done) {
    X509* peer = SSL_get1_peer_certificate(client);
    unsigned char* out = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free.
    // The length n is needed because DER may contain zero bytes.
    int n = i2d_X509(peer, &out);
    der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    X509_free(peer);
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return der;
}

// A call that succeeds gives the message "no error", which the tests compare against. Exceptions
// of other types pass through and fail the test.
Error error_of(const fs::path& dir) {
  try {
    security::load_or_create_tls(dir);
  } catch (const Error& e) {
    return e;
  }
  return Error("no error");
}

}  // namespace

TEST(Hash, IsLowerCaseSha256) {
  EXPECT_EQ(security::hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Tls, FreshFolderMakesAnIdentityThatReloadsUnchanged) {
  TempDir dir;
  security::Tls first = security::load_or_create_tls(dir.path());

  std::string cert = read_text(dir / "cert.der");
  EXPECT_EQ(first.fingerprint, security::hash(cert));
  struct stat st;
  ASSERT_EQ(stat((dir / "key.der").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets the owner alone read and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The key is stored as PKCS#8, on P-256.
  std::string key = read_text(dir / "key.der");
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key.size()));
  ASSERT_NE(p8, nullptr);
  EVP_PKEY* pkey = EVP_PKCS82PKEY(p8);
  char group[32] = {};
  EVP_PKEY_get_group_name(pkey, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EVP_PKEY_free(pkey);
  PKCS8_PRIV_KEY_INFO_free(p8);

  // Both files exist now, so this call must reuse them: a regenerated pair would change the
  // fingerprint and the bytes.
  security::Tls second = security::load_or_create_tls(dir.path());
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(read_text(dir / "cert.der"), cert);
  EXPECT_EQ(read_text(dir / "key.der"), key);
}

TEST(Tls, CertificateNamesOneHostAndLastsUntil4096) {
  TempDir dir;
  security::load_or_create_tls(dir.path());
  X509* cert = parse_cert(read_text(dir / "cert.der"));
  ASSERT_NE(cert, nullptr);

  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))),
            security::kCertificateHost);
  GENERAL_NAMES_free(names);

  std::tm from{}, to{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert), &from), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &to), 1);
  // tm_year counts from 1900 and tm_mon from 0, so 1 January 4096 arrives as tm_year 2196, tm_mon
  // 0, tm_mday 1.
  EXPECT_EQ(from.tm_year + 1900, 1975);
  EXPECT_EQ(to.tm_year + 1900, 4096);
  EXPECT_EQ(to.tm_mon, 0);
  EXPECT_EQ(to.tm_mday, 1);

  // The get0 call lends the key, which stays owned by cert and is not freed here.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(X509_verify(cert, pub), 1);  // self-signed
  X509_free(cert);
}

TEST(Tls, ConfigurationServesTheStoredCertificate) {
  TempDir dir;
  security::Tls tls = security::load_or_create_tls(dir.path());
  std::string seen = handshake(tls.config->native_handle());
  ASSERT_FALSE(seen.empty()) << "handshake failed";
  EXPECT_EQ(security::hash(seen), tls.fingerprint);
}

TEST(Tls, MissingKeyReplacesBothFiles) {
  TempDir dir;
  security::Tls first = security::load_or_create_tls(dir.path());
  fs::remove(dir / "key.der");
  security::Tls second = security::load_or_create_tls(dir.path());
  // A different fingerprint shows that the old certificate was not kept beside a new key. The
  // handshake below then shows that the new key and certificate belong together.
  EXPECT_NE(second.fingerprint, first.fingerprint);
  EXPECT_EQ(second.fingerprint, security::hash(read_text(dir / "cert.der")));
  EXPECT_FALSE(handshake(second.config->native_handle()).empty());
}

TEST(Tls, RefusedFilesFailAndStayUntouched) {
  TempDir other;
  security::load_or_create_tls(other.path());
  // This key is well formed by itself, so it can be refused only by comparing it with the
  // certificate.
  const std::string foreign_key = read_text(other / "key.der");
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> spoil;
  };
  const Case cases[] = {
      {"key that is not PKCS#8", [](const TempDir& d) { write_text(d / "key.der", "no key"); }},
      {"key of another certificate",
       [&](const TempDir& d) { write_text(d / "key.der", foreign_key); }},
      {"key with trailing bytes",
       [](const TempDir& d) { write_text(d / "key.der", read_text(d / "key.der") + "x"); }},
      {"certificate that is not DER",
       [](const TempDir& d) { write_text(d / "cert.der", "garbage"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    security::load_or_create_tls(dir.path());
    c.spoil(dir);
    // The snapshots are taken after the spoiling, so the final comparison proves that the failed
    // load left even the damaged file as it was.
    std::string cert_before = read_text(dir / "cert.der");
    std::string key_before = read_text(dir / "key.der");

    Error e = error_of(dir.path());
    EXPECT_EQ(e.message(), "certificat TLS invalide");
    EXPECT_GE(e.chain().size(), 2u);
    EXPECT_EQ(read_text(dir / "cert.der"), cert_before);
    EXPECT_EQ(read_text(dir / "key.der"), key_before);
  }
}

TEST(Tls, UnreadableKeyIsAReadError) {
  TempDir dir;
  security::load_or_create_tls(dir.path());
  fs::remove(dir / "key.der");
  // A folder under the key's name exists, so it does not count as missing, yet it cannot be read
  // as a file. Unlike permission bits, this also stops a test run as root.
  fs::create_directory(dir / "key.der");
  Error e = error_of(dir.path());
  EXPECT_NE(e.message(), "no error");
  EXPECT_NE(e.message(), "certificat TLS invalide");
}

TEST(Tls, OnlyAFileThatDoesNotExistCountsAsMissing) {
  // A file the system cannot look at (here a link that never ends) is a failure of the
  // start, not a reason to make a new identity over the old one.
  for (const char* name : {"cert.der", "key.der"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    security::Tls first = security::load_or_create_tls(dir.path());
    std::string kept = read_text(dir / name);
    fs::path moved = dir / "kept";
    fs::rename(dir / name, moved);
    // The relative target resolves in the link's own folder, so the link points to itself and
    // following it fails with an error other than "not found".
    fs::create_symlink(name, dir / name);
    EXPECT_NE(error_of(dir.path()).message(), "no error");
    // fs::remove deletes the link and does not follow it. The original file then moves back, and
    // the unchanged fingerprint shows that the failed start wrote no new identity.
    fs::remove(dir / name);
    fs::rename(moved, dir / name);
    EXPECT_EQ(security::load_or_create_tls(dir.path()).fingerprint, first.fingerprint);
  }
}

TEST(Tls, ANewIdentityReplacesTheFileThatExistsBeforeWritingTheMissingOne) {
  // The existing file cannot be replaced (a folder with something in it stands there): the
  // creation stops before the missing file is written, so no half-new pair is left behind.
  for (auto [present, missing] : {std::pair{"cert.der", "key.der"}, {"key.der", "cert.der"}}) {
    SCOPED_TRACE(present);
    TempDir dir;
    // This creates, for instance, cert.der/inside, so one name exists and the other is absent,
    // which is the condition for making a new pair.
    fs::create_directories(dir / present / "inside");
    EXPECT_NE(error_of(dir.path()).message(), "no error");
    EXPECT_FALSE(fs::exists(dir / missing));
  }
}
