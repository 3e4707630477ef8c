// Agents' pending requests for the user's permission.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/json.hpp"

namespace pelko {

struct Approval {
  std::string id;
  std::string workspace_id;
  std::string agent_id;
  std::string agent_name;
  std::string tool;
  std::string summary;
  std::uint64_t created_at = 0;

  bool operator==(const Approval&) const = default;
  // id, workspaceId, agentId, agentName, tool, summary, createdAt.
  OrderedJson to_json() const;
};

}  // namespace pelko
