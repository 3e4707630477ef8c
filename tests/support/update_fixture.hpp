// Test support for updates: a release signing key pair made by the minisign tool, signatures
// in the form the update feed carries them, and an HTTPS server on 127.0.0.1 that the
// process trusts (SSL_CERT_FILE) while it lives.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/skills_server.hpp"
#include "support/temp.hpp"

namespace pelko::test {

class SigningKey {
 public:
  SigningKey();  // a new key pair, without a password

  // The base64 of the whole public key file, as the application is given it.
  std::string pubkey() const;

  struct Sign {
    std::string trusted_comment{};  // empty: minisign's own, which names no version
    bool legacy = false;            // over the file itself rather than its digest
  };
  // The base64 of the whole signature file of `file`.
  std::string sign(const std::filesystem::path& file, const Sign& how) const;
  std::string sign(const std::filesystem::path& file) const { return sign(file, Sign{}); }

 private:
  TempDir dir_;
};

// The skills server stand-in over TLS, its certificate trusted through SSL_CERT_FILE.
class HttpsServer {
 public:
  HttpsServer();
  SkillsServerStandIn& server() { return *server_; }
  std::string url() const { return server_->url(); }
  // A folder for the test's packages, removed with the server.
  std::filesystem::path dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  SelfSigned cert_;
  ScopedEnv trust_;
  std::unique_ptr<SkillsServerStandIn> server_;
};

// Runs the task to its end on an io_context of its own, on this thread.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

// The permission bits of a file.
unsigned mode_of(const std::filesystem::path& path);

// Runs a program to its end and throws with its error output unless it succeeds.
void run_or_throw(const std::string& program, const std::vector<std::string>& args);

}  // namespace pelko::test
