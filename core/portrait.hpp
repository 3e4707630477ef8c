// Team members' drawn portraits: small round SVG faces whose looks come from a hash of the
// member's id and name, whose clothes and accessory come from its role, and that differ
// between teammates whenever they can.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/workspace.hpp"

namespace pelko::portrait {

struct Drawn {
  // Hair style, hair, skin, eye and background colours joined by "|".
  std::string look;
  std::string svg;
};

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a(std::string_view bytes);

// The portrait of a member (its id, name and first skill are read) for one seed.
Drawn draw(const Agent& agent, std::uint64_t seed);

// Agent id → SVG; each member, in team order, takes the first of 64 seeds whose look no
// teammate before it has (seed 0 when none is free).
std::map<std::string, std::string> team(const std::vector<Agent>& members);

}  // namespace pelko::portrait
