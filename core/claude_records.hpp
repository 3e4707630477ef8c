// What the agent CLI reports: token use, account quotas and the logged-in account,
// with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/json.hpp"

namespace pelko {

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t turns = 0;

  bool operator==(const Usage&) const = default;
  // Keys in declared order: inputTokens, outputTokens, cacheReadTokens,
  // cacheCreationTokens, turns.
  OrderedJson to_json() const;
  // An object with all five keys (unknown keys ignored), or an array of exactly five
  // unsigned integers in field order.
  static Usage from_json(const Json& v);
};

struct RateLimit {
  std::string kind;
  std::string status;
  std::optional<double> utilization;
  std::optional<std::uint64_t> resets_at;  // seconds since the epoch

  bool operator==(const RateLimit&) const = default;
  // All four keys; utilization and resetsAt null when absent.
  OrderedJson to_json() const;
};

struct Identity {
  bool logged_in = false;
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  std::optional<std::string> subscription_type;

  bool operator==(const Identity&) const = default;
  // loggedIn always; the others only when present.
  OrderedJson to_json() const;
};

}  // namespace pelko
