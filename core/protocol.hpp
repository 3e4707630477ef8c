// Event and notice records: what the core announces to every client, and how a stored
// event is written to and read back from a workspace's history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/approvals.hpp"
#include "core/base/json.hpp"
#include "core/claude_records.hpp"
#include "core/memory.hpp"

namespace pelko {

enum class AgentState { Stopped, Idle, Working, Error };
std::string_view to_string(AgentState s);

struct AgentStatus {
  AgentState state = AgentState::Stopped;
  std::optional<std::string> detail;
  bool operator==(const AgentStatus&) const = default;
  OrderedJson to_json() const;
};

namespace event {
struct ChatMessage {
  std::string author_id;
  std::string author_name;
  std::string text;
  std::optional<std::string> stream_id;
  std::vector<std::string> attachments;  // project-relative paths
  bool operator==(const ChatMessage&) const = default;
};
struct AgentTool {
  std::string agent_id;
  std::string agent_name;
  std::string tool;
  std::string detail;
  bool operator==(const AgentTool&) const = default;
};
struct ChatReset {
  std::string agent_id;
  std::string agent_name;
  bool operator==(const ChatReset&) const = default;
};
struct TaskUpdated {
  Task task;
  std::string assignee_name;
  bool operator==(const TaskUpdated&) const = default;
};
struct DevicePaired {
  std::string device_id;
  std::string device_name;
  bool operator==(const DevicePaired&) const = default;
};
struct RegistryChanged {
  bool operator==(const RegistryChanged&) const = default;
};
}  // namespace event

using EventBody = std::variant<event::ChatMessage, event::AgentTool, event::ChatReset,
                               event::TaskUpdated, event::DevicePaired, event::RegistryChanged>;

// "chat.message", "agent.tool", ...
std::string_view kind_of(const EventBody& body);
// The four kinds appended to a workspace's history.
bool is_workspace_kind(const EventBody& body);

struct Event {
  std::uint64_t id = 0;
  std::uint64_t ts = 0;
  std::optional<std::string> workspace_id;
  EventBody body;

  bool operator==(const Event&) const = default;
  // Declared order: id, ts, workspaceId (when present), kind, the kind's fields.
  OrderedJson to_json() const;
  // The history line: compact, declared order.
  std::string to_line() const;
  // Reads one history line; throws on a rejected line.
  static Event from_line(std::string_view line);
};

namespace live {
struct ChatDelta {
  std::string workspace_id;
  std::string agent_id;
  std::string agent_name;
  std::string stream_id;
  std::string text;
  bool operator==(const ChatDelta&) const = default;
};
struct AgentStatusChanged {
  std::string workspace_id;
  std::string agent_id;
  AgentStatus status;
  bool operator==(const AgentStatusChanged&) const = default;
};
struct UsageUpdated {
  std::string workspace_id;
  std::string agent_id;
  Usage usage;
  bool operator==(const UsageUpdated&) const = default;
};
struct ApprovalRequested {
  Approval approval;
  bool operator==(const ApprovalRequested&) const = default;
};
struct ApprovalResolved {
  std::string workspace_id;
  std::string id;
  bool allowed = false;
  bool operator==(const ApprovalResolved&) const = default;
};
struct UiUpdated {
  std::string workspace_id;
  std::uint32_t version = 0;
  bool operator==(const UiUpdated&) const = default;
};
struct PointUpdated {
  std::string workspace_id;
  OrderedJson point;  // the status board record, in its own key order
  bool operator==(const PointUpdated&) const = default;
};
struct LimitsUpdated {
  std::string account_id;
  std::vector<RateLimit> limits;
  bool operator==(const LimitsUpdated&) const = default;
};
}  // namespace live

using Live = std::variant<live::ChatDelta, live::AgentStatusChanged, live::UsageUpdated,
                          live::ApprovalRequested, live::ApprovalResolved, live::UiUpdated,
                          live::PointUpdated, live::LimitsUpdated>;

std::string_view kind_of(const Live& live);
OrderedJson to_json(const Live& live);

using Notice = std::variant<Event, Live>;

// The generic value clients receive: object keys sorted at every level.
Json to_generic(const Notice& notice);

}  // namespace pelko
