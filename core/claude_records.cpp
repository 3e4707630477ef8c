/*
 * Converts usage counts, rate limits and account identities to JSON, and reads usage counts back
 * from either of two layouts. Reading and writing the counts pair a list of keys or array elements
 * with a list of field pointers by index, so a new or moved count must take the same position in
 * both.
 */
#include "core/claude_records.hpp"

#include <array>
#include <string_view>

#include "core/base/error.hpp"

namespace pelko {
namespace {

constexpr std::array<std::string_view, 5> kUsageKeys = {
    "inputTokens", "outputTokens", "cacheReadTokens", "cacheCreationTokens", "turns"};

// The counts in field order, mutable or not as `u` is.
template <class U>
auto usage_fields(U& u) {
  return std::array{&u.input_tokens, &u.output_tokens, &u.cache_read_tokens,
                    &u.cache_creation_tokens, &u.turns};
}

// The compact form some older files hold: the five counts in field order.
Usage usage_from_array(const Json& v) {
  // Checked before the loop so that v[i] stays in range. [10, 20, 0, 0, 1] gives 10 input tokens,
  // 20 output tokens and 1 turn.
  if (v.size() != kUsageKeys.size())
    fail("invalid length {}, expected an array of {} unsigned integers", v.size(),
         kUsageKeys.size());
  Usage u;
  auto fields = usage_fields(u);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto n = json::as_unsigned(v[i]);
    if (!n) fail("invalid type for element {}: expected an unsigned integer", i);
    *fields[i] = *n;
  }
  return u;
}

Usage usage_from_object(const Json& v) {
  json::Fields f(v);
  Usage u;
  auto fields = usage_fields(u);
  for (std::size_t i = 0; i < fields.size(); ++i)
    *fields[i] = f.req<std::uint64_t>(kUsageKeys[i]);
  return u;
}

}  // namespace

OrderedJson Usage::to_json() const {
  OrderedJson j = OrderedJson::object();
  auto fields = usage_fields(*this);
  for (std::size_t i = 0; i < fields.size(); ++i) j[std::string(kUsageKeys[i])] = *fields[i];
  return j;
}

Usage Usage::from_json(const Json& v) {
  if (v.is_array()) return usage_from_array(v);
  if (v.is_object()) return usage_from_object(v);
  fail("invalid type: expected an object or an array");
}

OrderedJson RateLimit::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["kind"] = kind;
  j["status"] = status;
  // A value that is not known is written as null, so the key is present either way.
  j["utilization"] = utilization ? OrderedJson(*utilization) : OrderedJson(nullptr);
  j["resetsAt"] = resets_at ? OrderedJson(*resets_at) : OrderedJson(nullptr);
  return j;
}

OrderedJson Identity::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["loggedIn"] = logged_in;
  // Absent texts are left out altogether, where RateLimit writes null, so an identity without them
  // holds just "loggedIn".
  if (email) j["email"] = *email;
  if (org_name) j["orgName"] = *org_name;
  if (subscription_type) j["subscriptionType"] = *subscription_type;
  return j;
}

}  // namespace pelko
