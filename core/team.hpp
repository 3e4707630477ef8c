// A workspace's team: the small helpers the ticket workflow leans on (finding members and
// controllers, busy members, verdicts, estimates, tickets) and the records of team edits.
// The core's team operations (Core::hire, hire_one, free_colleague, team_summary,
// edit_team, update_agent, remove_agent, set_policy, onboard) are declared with the core in
// core.hpp and built in team.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/memory.hpp"
#include "core/workspace.hpp"

namespace pelko {

// A partial edit of one member: absent means no change.
struct AgentPatch {
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> avatar;
  std::optional<std::string> model;
  bool operator==(const AgentPatch&) const = default;
};

// The two edits of a team.
struct UpdateMember {
  std::string agent_id;
  AgentPatch patch;
};
struct RemoveMember {
  std::string agent_id;
};
using TeamEdit = std::variant<UpdateMember, RemoveMember>;

enum class Verdict { Approved, ChangesRequested, None };

namespace team {

// Ids no member may take: the project manager's and the two authors of chat lines.
inline constexpr std::string_view kReservedIds[] = {"chef", "user", "system"};
// Bounds of an estimate, in minutes (seven days at most).
inline constexpr std::uint32_t kMinEstimate = 1;
inline constexpr std::uint32_t kMaxEstimate = 10080;

// The first message of a newly added project's manager.
extern const std::string_view kOnboardingBrief;

// A free agent id from a first name: lower-cased, accents of the usual Latin letters
// dropped, anything else a "-", "-" trimmed ("expert" when nothing is left), then "-2",
// "-3"... while a member or a reserved id has it.
std::string unique_id(const std::vector<Agent>& members, std::string_view name);

// The member whose id, then name, equals `text` with ASCII letters folded (earlier members
// first). Fails with "nobody called {} in the team; hire someone first".
Agent find_agent(const Workspace& workspace, std::string_view text);
// The teammate holding the controller skill of the member's first skill that has one.
std::optional<Agent> controller_of(const Workspace& workspace, std::string_view agent_id);
// Whether a cached ticket in progress has the agent as assignee, or as reviewer with the
// review still missing.
bool is_busy(const Workspace& workspace, std::string_view agent_id);

// A controller's verdict, read from the start of its review.
Verdict verdict(std::string_view text);
// The "estimate" argument of a tool call, as a whole number of minutes clamped to
// [kMinEstimate, kMaxEstimate]; none when missing or not a non-negative whole number.
std::optional<std::uint32_t> estimate(const Json& args);

// The stored ticket whose id matches with ASCII letters folded. Fails with
// "unknown ticket {}".
Task open_task(const Workspace& workspace, std::string_view id);

// A model text ends up as one argument of the agent CLI: it must not start with "-" nor hold
// white space or control characters. Fails with "invalid model {}".
void check_model(std::string_view model);

}  // namespace team
}  // namespace pelko
