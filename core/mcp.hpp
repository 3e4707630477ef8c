// The agents' tool endpoint: JSON-RPC over HTTP on the loopback interface.
#pragma once

#include <string>

namespace pelko {

// The identity behind a tool-endpoint bearer token.
struct Caller {
  std::string workspace_id;
  std::string agent_id;  // "chef" is the project manager
  bool operator==(const Caller&) const = default;
};

}  // namespace pelko
