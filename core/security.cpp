#include "core/security.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/ids.hpp"

namespace pelko::security {
namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// The reason of the oldest queued OpenSSL error (the root cause), queue emptied.
[[noreturn]] void fail_openssl(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  if (!reason) throw Error(what);
  throw Error(what, Error(reason));
}

void check(int ok, const char* what) {
  if (ok <= 0) fail_openssl(what);
}

template <class T, class Encode>
std::string der_of(const T* value, Encode encode, const char* what) {
  int size = encode(value, nullptr);
  if (size <= 0) fail_openssl(what);
  std::string out(static_cast<std::size_t>(size), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (encode(value, &p) != size) fail_openssl(what);
  return out;
}

// Subject and issuer are the same fixed name: the certificate is only ever checked by
// its fingerprint.
void set_names(X509* cert) {
  NamePtr name(X509_NAME_new());
  if (!name) fail_openssl("X509_NAME_new");
  check(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Pelko"), -1, -1, 0),
        "X509_NAME_add_entry_by_txt");
  check(X509_set_subject_name(cert, name.get()), "X509_set_subject_name");
  check(X509_set_issuer_name(cert, name.get()), "X509_set_issuer_name");
}

void add_host_name(X509* cert) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::string value = std::string("DNS:") + kCertificateHost;
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, value.c_str()));
  if (!ext) fail_openssl("X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

// Valid from 1975 to 4096: the identity is never renewed.
void set_validity(X509* cert) {
  check(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z"),
        "ASN1_TIME_set_string_X509");
  check(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z"),
        "ASN1_TIME_set_string_X509");
}

void set_serial(X509* cert) {
  std::uint64_t serial = 0;
  random_bytes(&serial, sizeof serial);
  serial = (serial >> 1) | 1;  // positive and never zero
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial), "ASN1_INTEGER_set_uint64");
}

struct Identity {
  std::string cert_der;
  std::string key_der;
};

Identity make_identity() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail_openssl("EVP_EC_gen");
  CertPtr cert(X509_new());
  if (!cert) fail_openssl("X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  set_serial(cert.get());
  set_validity(cert.get());
  set_names(cert.get());
  add_host_name(cert.get());
  check(X509_set_pubkey(cert.get(), key.get()), "X509_set_pubkey");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()), "X509_sign");

  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) fail_openssl("EVP_PKEY2PKCS8");
  return {der_of(cert.get(), i2d_X509, "i2d_X509"),
          der_of(pkcs8.get(), i2d_PKCS8_PRIV_KEY_INFO, "i2d_PKCS8_PRIV_KEY_INFO")};
}

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The files hold one DER value each and nothing else.
template <class T, class Decode>
T decode_whole(const std::string& der, Decode decode, const char* what) {
  const unsigned char* p = bytes_of(der);
  T value(decode(nullptr, &p, static_cast<long>(der.size())));
  if (!value) fail_openssl(what);
  if (p != bytes_of(der) + der.size()) fail("{} : données en trop", what);
  return value;
}

std::shared_ptr<ssl::context> server_config(const std::string& cert_der,
                                            const std::string& key_der) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  auto cert = decode_whole<CertPtr>(cert_der, d2i_X509, "certificat illisible");
  auto pkcs8 =
      decode_whole<Pkcs8Ptr>(key_der, d2i_PKCS8_PRIV_KEY_INFO, "clé PKCS#8 illisible");
  KeyPtr key(EVP_PKCS82PKEY(pkcs8.get()));
  if (!key) fail_openssl("clé PKCS#8 inutilisable");
  check(SSL_CTX_use_certificate(native, cert.get()), "certificat refusé");
  // Also refuses a key that does not belong to the certificate.
  check(SSL_CTX_use_PrivateKey(native, key.get()), "clé refusée");
  ctx->set_verify_mode(ssl::verify_none);
  return ctx;
}

}  // namespace

std::string hash(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), md, &size, EVP_sha256(), nullptr) != 1)
    fatal("SHA-256 unavailable");
  return to_hex(md, size);
}

Tls load_or_create_tls(const fs::path& config_dir) {
  fs::path cert_path = config_dir / "cert.der";
  fs::path key_path = config_dir / "key.der";
  bool has_cert = files::present(cert_path);
  bool has_key = files::present(key_path);
  if (!has_cert || !has_key) {
    Identity made = make_identity();
    // The file that exists is replaced first and the missing one written last: a creation
    // cut short leaves a file missing, never an old key beside a new certificate, and the
    // next start makes a fresh pair.
    auto write_cert = [&] { files::write_atomic(cert_path, made.cert_der); };
    auto write_key = [&] { files::write_atomic(key_path, made.key_der, 0600); };
    if (has_key) {
      write_key();
      write_cert();
    } else {
      write_cert();
      write_key();
    }
  }
  // Always read back from disk, so a fresh identity takes the same road as a stored one.
  std::string cert_der = files::read(cert_path);
  std::string key_der = files::read(key_path);
  auto config = with_context("certificat TLS invalide",
                             [&] { return server_config(cert_der, key_der); });
  return {hash(cert_der), std::move(config)};
}

}  // namespace pelko::security
