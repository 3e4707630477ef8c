/*
 * Translates the program's messages between typed variants and JSON. Stored events go both ways:
 * to_line writes the common fields, the kind and the body's own fields into one flat object, and
 * from_line reads the common fields, then lets the kind select a reader for the rest. Live
 * messages are only written. Kind names and keys are spelled out separately for writing and
 * reading, so the two sides must be changed together.
 */
#include "core/protocol.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace pelko {
namespace {

// Merges several lambdas into one callable with an overload per type, for std::visit. As no
// catch-all is passed, a new variant alternative fails to compile until it gets its own lambda.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

OrderedJson strings(const std::vector<std::string>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// ---- writing: each kind's fields after the "kind" tag, in table order ----

void put_fields(OrderedJson& j, const event::ChatMessage& m) {
  j["authorId"] = m.author_id;
  j["authorName"] = m.author_name;
  j["text"] = m.text;
  // Left out when absent, and so are empty attachments; read_chat_message turns both missing keys
  // back into the same values.
  if (m.stream_id) j["streamId"] = *m.stream_id;
  if (!m.attachments.empty()) j["attachments"] = strings(m.attachments);
}
void put_fields(OrderedJson& j, const event::AgentTool& t) {
  j["agentId"] = t.agent_id;
  j["agentName"] = t.agent_name;
  j["tool"] = t.tool;
  j["detail"] = t.detail;
}
void put_fields(OrderedJson& j, const event::ChatReset& r) {
  j["agentId"] = r.agent_id;
  j["agentName"] = r.agent_name;
}
void put_fields(OrderedJson& j, const event::TaskUpdated& t) {
  j["task"] = t.task.to_json();
  j["assigneeName"] = t.assignee_name;
}
void put_fields(OrderedJson& j, const event::DevicePaired& d) {
  j["deviceId"] = d.device_id;
  j["deviceName"] = d.device_name;
}
// Writes nothing, but must exist: the visit in Event::to_json needs an overload for every kind of
// body.
void put_fields(OrderedJson&, const event::RegistryChanged&) {}

void put_fields(OrderedJson& j, const live::ChatDelta& d) {
  // Live messages have no common fields besides the kind, so those tied to a workspace name it
  // among their own, unlike events, where Event::to_json writes it.
  j["workspaceId"] = d.workspace_id;
  j["agentId"] = d.agent_id;
  j["agentName"] = d.agent_name;
  j["streamId"] = d.stream_id;
  j["text"] = d.text;
}
void put_fields(OrderedJson& j, const live::AgentStatusChanged& s) {
  j["workspaceId"] = s.workspace_id;
  j["agentId"] = s.agent_id;
  j["status"] = s.status.to_json();
}
void put_fields(OrderedJson& j, const live::UsageUpdated& u) {
  j["workspaceId"] = u.workspace_id;
  j["agentId"] = u.agent_id;
  j["usage"] = u.usage.to_json();
}
void put_fields(OrderedJson& j, const live::ApprovalRequested& a) {
  j["approval"] = a.approval.to_json();
}
void put_fields(OrderedJson& j, const live::ApprovalResolved& r) {
  j["workspaceId"] = r.workspace_id;
  j["id"] = r.id;
  j["allowed"] = r.allowed;
}
void put_fields(OrderedJson& j, const live::UiUpdated& u) {
  // Carries the version alone, not the content that changed.
  j["workspaceId"] = u.workspace_id;
  j["version"] = u.version;
}
void put_fields(OrderedJson& j, const live::PointUpdated& p) {
  j["workspaceId"] = p.workspace_id;
  j["point"] = p.point;
}
void put_fields(OrderedJson& j, const live::LimitsUpdated& l) {
  // Limits belong to an account, so this message names no workspace.
  j["accountId"] = l.account_id;
  OrderedJson a = OrderedJson::array();
  for (const auto& limit : l.limits) a.push_back(limit.to_json());
  j["limits"] = std::move(a);
}

// ---- reading a history line: every field the kind knows, a repeated one rejected ----

EventBody read_chat_message(const json::Fields& f) {
  event::ChatMessage m;
  m.author_id = f.req<std::string>("authorId");
  m.author_name = f.req<std::string>("authorName");
  m.text = f.req<std::string>("text");
  m.stream_id = f.opt<std::string>("streamId");
  // An older or plain message without the key reads as an empty list, matching what the writer
  // leaves out.
  m.attachments = f.get_or<std::vector<std::string>>("attachments", {});
  return m;
}
EventBody read_agent_tool(const json::Fields& f) {
  // Filled by position with four strings, so a swapped pair would compile unnoticed. Braces also
  // evaluate from left to right, which makes the first missing key the one reported.
  return event::AgentTool{f.req<std::string>("agentId"), f.req<std::string>("agentName"),
                          f.req<std::string>("tool"), f.req<std::string>("detail")};
}
EventBody read_chat_reset(const json::Fields& f) {
  return event::ChatReset{f.req<std::string>("agentId"), f.req<std::string>("agentName")};
}
EventBody read_task_updated(const json::Fields& f) {
  Task task = with_context("invalid field `task`",
                           [&] { return Task::from_json(f.req_value("task")); });
  // The ticket is read in full before the name, so a bad ticket is reported ahead of a missing
  // "assigneeName".
  return event::TaskUpdated{std::move(task), f.req<std::string>("assigneeName")};
}
EventBody read_device_paired(const json::Fields& f) {
  return event::DevicePaired{f.req<std::string>("deviceId"), f.req<std::string>("deviceName")};
}
// Takes the fields without using them, so that its signature fits the reader table.
EventBody read_registry_changed(const json::Fields&) { return event::RegistryChanged{}; }

// Only the six stored kinds: a live kind in a history line is rejected like any other.
EventBody read_body(const std::string& kind, const json::Fields& f) {
  using Reader = EventBody (*)(const json::Fields&);
  // These names must equal the ones kind_of returns for the same bodies. The compiler does not
  // check it: a kind missing here can be written but not read back.
  static const std::pair<std::string_view, Reader> kReaders[] = {
      {"chat.message", read_chat_message},   {"agent.tool", read_agent_tool},
      {"chat.reset", read_chat_reset},       {"task.updated", read_task_updated},
      {"device.paired", read_device_paired}, {"registry.changed", read_registry_changed},
  };
  for (const auto& [name, reader] : kReaders)
    if (name == kind) return reader(f);
  // Ends the function in place of a return, so an unknown kind yields no event instead of an empty
  // one.
  fail("unknown event kind `{}`", kind);
}

}  // namespace

std::string_view to_string(AgentState s) {
  switch (s) {
    case AgentState::Stopped: return "stopped";
    case AgentState::Idle: return "idle";
    case AgentState::Working: return "working";
    case AgentState::Error: return "error";
  }
  // Reached only by a value outside the enumeration, as the switch covers the four named states.
  return "stopped";
}

OrderedJson AgentStatus::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["state"] = std::string(to_string(state));
  if (detail) j["detail"] = *detail;
  return j;
}

std::string_view kind_of(const EventBody& body) {
  // std::visit needs one return type from all the lambdas, here a pointer to a literal. Literals
  // last for the whole run, so the returned view never dangles.
  return std::visit(Overload{
                        [](const event::ChatMessage&) { return "chat.message"; },
                        [](const event::AgentTool&) { return "agent.tool"; },
                        [](const event::ChatReset&) { return "chat.reset"; },
                        [](const event::TaskUpdated&) { return "task.updated"; },
                        [](const event::DevicePaired&) { return "device.paired"; },
                        [](const event::RegistryChanged&) { return "registry.changed"; },
                    },
                    body);
}

bool is_workspace_kind(const EventBody& body) {
  // A list of types rather than a visit: a kind added to the variant compiles without being
  // mentioned here and then gives false, as paired devices and registry changes do.
  return std::holds_alternative<event::ChatMessage>(body) ||
         std::holds_alternative<event::AgentTool>(body) ||
         std::holds_alternative<event::ChatReset>(body) ||
         std::holds_alternative<event::TaskUpdated>(body);
}

OrderedJson Event::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["ts"] = ts;
  // Omitted when the event belongs to no workspace, and read back with opt for that reason.
  if (workspace_id) j["workspaceId"] = *workspace_id;
  j["kind"] = std::string(kind_of(body));
  // The body's fields land beside the common ones in the same object, so no stored kind may use
  // "id", "ts", "workspaceId" or "kind" as a key: it would overwrite the value set above.
  std::visit([&](const auto& b) { put_fields(j, b); }, body);
  return j;
}

std::string Event::to_line() const { return json::compact(to_json()); }

Event Event::from_line(std::string_view line) {
  Json v = json::parse_strict(line);
  json::Fields f(v);
  Event e;
  e.id = f.req<std::uint64_t>("id");
  e.ts = f.req<std::uint64_t>("ts");
  e.workspace_id = f.opt<std::string>("workspaceId");
  // The reader gets the whole object, not a nested one, since to_json wrote the body's fields at
  // the top level.
  e.body = read_body(f.req<std::string>("kind"), f);
  return e;
}

std::string_view kind_of(const Live& live) {
  // None of these names appears in kReaders, which is what makes from_line refuse a live message.
  return std::visit(Overload{
                        [](const live::ChatDelta&) { return "chat.delta"; },
                        [](const live::AgentStatusChanged&) { return "agent.status"; },
                        [](const live::UsageUpdated&) { return "usage.updated"; },
                        [](const live::ApprovalRequested&) { return "approval.requested"; },
                        [](const live::ApprovalResolved&) { return "approval.resolved"; },
                        [](const live::UiUpdated&) { return "ui.updated"; },
                        [](const live::PointUpdated&) { return "point.updated"; },
                        [](const live::LimitsUpdated&) { return "limits.updated"; },
                    },
                    live);
}

OrderedJson to_json(const Live& live) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = std::string(kind_of(live));
  // Only the kind is set before this, so a live body may have an "id" of its own, as a resolved
  // approval does.
  std::visit([&](const auto& l) { put_fields(j, l); }, live);
  return j;
}

Json to_generic(const Notice& notice) {
  // Both branches give one flat object with a "kind", so a receiver can tell events and live
  // messages apart by that key alone.
  return std::visit(Overload{
                        [](const Event& e) { return json::to_generic(e.to_json()); },
                        [](const Live& l) { return json::to_generic(to_json(l)); },
                    },
                    notice);
}

}  // namespace pelko
