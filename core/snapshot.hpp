// The whole picture a client gets in one answer: the desktop window's `Snapshot` and the
// `Directory` every RPC client receives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/approvals.hpp"
#include "core/claude_records.hpp"
#include "core/devices.hpp"
#include "core/local.hpp"
#include "core/net.hpp"
#include "core/registry.hpp"
#include "core/sandbox.hpp"
#include "core/workspace.hpp"

namespace pelko {

inline constexpr const char* kAppVersion = "2.0.0";

struct Directory {
  std::string server_name;
  Preferences preferences;
  std::vector<Account> accounts;
  std::vector<Workspace> workspaces;
  std::map<std::string, std::vector<RateLimit>> limits;
  std::map<std::string, Identity> identities;
  std::vector<Approval> approvals;
  SandboxSupport sandbox;

  // Declared order; the RPC layer turns it into a generic (sorted) value.
  OrderedJson to_json() const;
};

struct Snapshot {
  Directory directory;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::vector<net::Host> hosts;
  std::string pairing_uri;
  std::vector<Device> devices;
  std::optional<std::string> skills_server;  // the URL only, never the token
  LocalStatus local_model;
  std::string local_model_id;

  // The seventeen keys in declared order, as the window receives them.
  OrderedJson to_json() const;
};

}  // namespace pelko
