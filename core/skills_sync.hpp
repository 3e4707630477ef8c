// Skill sharing between the user's PCs: the client of the skills server's skill API, the
// records the server describes its skills with, and the report of one synchronisation (the
// synchronisation itself is `Core::sync_skills`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "core/registry.hpp"

namespace pelko {

// What one synchronisation did, in the order it was done.
struct SyncReport {
  std::vector<std::string> received;   // "x v2" fetched, "x → v2" pointer adopted
  std::vector<std::string> sent;       // "x v3" stored on the server, "x → v3" pointer moved
  std::vector<std::string> conflicts;  // "x v3 → v4": v3 refused, the text republished as v4

  bool operator==(const SyncReport&) const = default;
  // "reçu x v1, x v2 · envoyé x v3", or "à jour" when nothing was done.
  std::string summary() const;
};

namespace skills_sync {

inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(20);

struct RemoteVersion {
  std::uint32_t version = 0;
  bool operator==(const RemoteVersion&) const = default;
};

struct RemoteCurrent {
  std::uint32_t version = 0;
  std::uint64_t at = 0;  // ms
  bool operator==(const RemoteCurrent&) const = default;
};

struct RemoteSkill {
  std::string id;
  std::vector<RemoteVersion> versions;
  std::optional<RemoteCurrent> current;
  bool operator==(const RemoteSkill&) const = default;
};

// The "skills" of the list answer (read with the strict reader, so a missing or repeated key
// or a wrong type refuses the whole answer).
std::vector<RemoteSkill> read_list(const Json& answer);

// Made for one synchronisation and dropped with it. Nothing is retried or logged here.
class Client {
 public:
  // The address less blanks at both ends and trailing "/" must begin with "https://" or
  // "http://" (byte for byte): else "l'adresse du serveur doit commencer par https://".
  static Client create(const SkillsServer& server,
                       std::chrono::milliseconds timeout = kRequestTimeout);

  const std::string& base() const { return base_; }

  // GET base + path: the parsed body of a 200, none for a 404.
  async::awaitable<std::optional<Json>> get(std::string path) const;
  // PUT base + path with the body as compact sorted JSON: true when stored (200, 201), false
  // for a 409. The answer's body is never read.
  async::awaitable<bool> put(std::string path, Json body) const;

 private:
  Client(std::string base, std::string token, std::chrono::milliseconds timeout)
      : base_(std::move(base)), token_(std::move(token)), timeout_(timeout) {}

  std::string base_;
  std::string token_;
  std::chrono::milliseconds timeout_;
};

}  // namespace skills_sync
}  // namespace pelko
