/*
 * Runs the minisign tool for keys and signatures, and starts a TLS server with a self-signed
 * certificate. Both keep their files in a temporary folder of their own, and a failed tool run
 * becomes an exception.
 */
#include "support/update_fixture.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "core/base/base64.hpp"
#include "core/base/process.hpp"

namespace pelko::test {

void run_or_throw(const std::string& program, const std::vector<std::string>& args) {
  auto r = process::run({.program = program, .args = args}, std::chrono::seconds(60));
  if (!r.status.success())
    throw std::runtime_error(program + " failed: " + r.stdout_bytes + r.stderr_bytes);
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  // The mask drops the file type and keeps setuid, setgid and sticky: 0100644 gives 0644.
  return st.st_mode & 07777;
}

// Member order matters: the certificate is made in `dir_`, then named in the environment, then
// handed to the server.
HttpsServer::HttpsServer()
    : cert_(make_self_signed(dir_.path())),
      trust_("SSL_CERT_FILE", cert_.cert.string()),
      server_(std::make_unique<SkillsServerStandIn>(SkillsServerStandIn::Setup{.tls = cert_})) {}

SigningKey::SigningKey() {
  run_or_throw("minisign", {"-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s",
                            (dir_ / "key.sec").string()});
}

std::string SigningKey::pubkey() const { return base64::encode(read_text(dir_ / "key.pub")); }

std::string SigningKey::sign(const std::filesystem::path& file, const Sign& how) const {
  // Each call reuses this file name; the result is a copy of its text.
  auto sig = dir_ / "last.minisig";
  std::vector<std::string> args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                   "-x", sig.string()};
  if (!how.trusted_comment.empty()) args.insert(args.end(), {"-t", how.trusted_comment});
  if (how.legacy) args.push_back("-l");
  run_or_throw("minisign", args);
  return base64::encode(read_text(sig));
}

}  // namespace pelko::test
