// Test support: the skills server stand-in (tests/stand-ins/skills-server) as a process on
// 127.0.0.1, with its scripted answers, its request log and its skills.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp.hpp"

namespace pelko::test {

using Json = nlohmann::json;

// One request as the stand-in received it.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;

  // The first value of a header, names compared in lower case; nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
  // "GET /v2/skills": what order checks compare.
  std::string line() const { return method + " " + path; }
};

// A certificate and key (PEM) for 127.0.0.1 that no CA store knows.
struct SelfSigned {
  std::filesystem::path cert;
  std::filesystem::path key;
};
SelfSigned make_self_signed(const std::filesystem::path& dir);

class SkillsServerStandIn {
 public:
  struct Setup {
    Json seed = Json::object();  // {"skills": [{"id", "versions": [{"version", "text",
                                 // "publishedAt", "listed"?}], "current"?}]}
    std::string token = "token-1";
    std::optional<SelfSigned> tls{};
  };

  SkillsServerStandIn() : SkillsServerStandIn(Setup{}) {}
  explicit SkillsServerStandIn(Setup setup);
  ~SkillsServerStandIn();  // ends the process it started
  SkillsServerStandIn(const SkillsServerStandIn&) = delete;
  SkillsServerStandIn& operator=(const SkillsServerStandIn&) = delete;

  // "http://127.0.0.1:{port}" ("https://" with a certificate).
  std::string url() const;
  const std::string& token() const { return token_; }
  // Replaces the scripted answers (see the stand-in's header); an empty array clears them.
  void rules(const Json& rules) const;
  std::vector<LoggedRequest> requests() const;
  std::vector<std::string> request_lines() const;
  // The skills it holds, as in its "state.json".
  Json state() const;

 private:
  TempDir dir_;
  std::string token_;
  bool tls_ = false;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace pelko::test
