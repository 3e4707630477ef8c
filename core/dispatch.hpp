// Message routing: every chat message the user sends to a workspace is either a short stop
// command, optionally addressed to one member ("@bob stop"), or a message for the project
// manager.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/workspace.hpp"

namespace pelko::dispatch {

// Interrupt the addressed member's turn, or, without one, every working member's.
struct Stop {
  std::optional<std::string> agent_id;
  bool operator==(const Stop&) const = default;
};

// Deliver `text` (the message trimmed, an at-sign word included as typed) to `agent_id`,
// always "chef".
struct Forward {
  std::string agent_id;
  std::string text;
  bool operator==(const Forward&) const = default;
};

using Route = std::variant<Stop, Forward>;

// Pure: reads only the members' ids and names. Names compare with ASCII case folded; an
// at-sign word that names no member makes the whole text an ordinary message.
Route route(std::string_view text, const std::vector<Agent>& team);

}  // namespace pelko::dispatch
