// Agents' pending requests for the user's permission: the record, what it shows of the tool
// call and what the permission-prompt tool answers. The waiting and the answer are the
// core's (Core::request_approval, Core::answer_approval in core.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

namespace approvals {

// How long a request waits for the user before it counts as refused.
inline constexpr std::chrono::seconds kWait{1800};
inline constexpr std::size_t kSummaryChars = 500;

// What the tool would act on: the input's "command", else its "file_path", else the whole
// input as compact JSON; its first kSummaryChars characters.
std::string summary(const Json& input);

// The permission-prompt tool's result text (compact, keys sorted): the input handed back
// when allowed ({} when the call had none), a denial otherwise.
std::string prompt_result(bool allowed, const std::optional<Json>& input);

}  // namespace approvals
}  // namespace pelko
