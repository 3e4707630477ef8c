// The PC's TLS identity (a self-signed certificate kept in the configuration folder, its
// fingerprint and the server TLS configuration) and the digest under which device tokens
// are stored.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace pelko::security {

struct Tls {
  // SHA-256 of "cert.der", 64 lower-case hexadecimal digits.
  std::string fingerprint;
  // Server side, no client certificates; shared read-only by every connection.
  std::shared_ptr<boost::asio::ssl::context> config;
};

// Reads "cert.der" and "key.der" of the folder, or makes a new P-256 key and self-signed
// certificate when either is missing. Files the TLS layer refuses fail under the context
// "certificat TLS invalide".
Tls load_or_create_tls(const std::filesystem::path& config_dir);

// SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string hash(std::string_view text);

// The DNS name the generated certificate carries as its only subject alternative name.
inline constexpr const char* kCertificateHost = "pelko.local";

}  // namespace pelko::security
