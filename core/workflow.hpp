// The ticket workflow: what carries a ticket from the project manager's tools through the
// expert's work, the project checks and the controller's review to its commit or its
// hand-over. Its operations belong to the core and are declared with it (core.hpp): the
// ticket tools (core/tickets.cpp), the ticket step after a turn (core/workflow.cpp), and the
// release and hand-over both share (core/handover.cpp). This header holds their small rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.hpp"
#include "core/core.hpp"
#include "core/memory.hpp"
#include "core/workspace.hpp"

namespace pelko::workflow {

// The largest conversation a session keeps after a ticket, for the agent's next work.
inline constexpr std::uint64_t kContextLimit = 100'000;
inline constexpr std::uint64_t kOpusContextLimit = 140'000;
// The limit for an agent of that model: "opus" anywhere in the name raises it.
std::uint64_t context_limit(std::string_view model);

// A ticket on the workspace's interface page is titled with this and the request's start.
inline constexpr std::string_view kInterfacePrefix = "Interface: ";
inline constexpr std::size_t kInterfaceTitleChars = 60;
std::string interface_title(std::string_view request);
bool is_interface_ticket(const Task& task);

// The first member holding the designer skill (skill ids canonicalised).
std::optional<Agent> designer_of(const Workspace& workspace);

// What the designer is told about the interface page and its bridge (no final line break).
extern const std::string_view kUiGuide;

// What a member's session may do for its ticket: work in the project, write only the
// interface page, or review (write nothing).
enum class TicketMode { Work, Page, Review };
// The member's session for the ticket, its saved conversation resumed, with the ticket
// attached and a fresh record of edited files. Fails with the start's error.
async::awaitable<std::shared_ptr<AgentHandle>> ticket_session(Core core, Workspace workspace,
                                                              std::string agent_id,
                                                              std::string task_id,
                                                              TicketMode mode);

// The stop reason of a ticket whose agent's process ended (the controller's as well).
inline constexpr std::string_view kStoppedReason = "the expert stopped before finishing";
// The expert's status while the project checks run.
inline constexpr std::string_view kChecksDetail = "vérifications du projet…";

}  // namespace pelko::workflow
