/*
 * Converts single JSON values to field types without coercion, and words the errors for values and
 * records that do not fit. The read_into overloads call the converters in `read`, which check the
 * JSON type before extracting anything. A mismatch goes to invalid_type or invalid_value, where
 * describe supplies the "found" half of the message. Nothing is shared between calls, and a
 * failure leaves by exception, so no partial value is returned.
 */
#include "proto/record.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace pelko::proto {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // fmt writes the shortest text that reads back as the same double.
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // Cut first, then written as JSON, so quotes and control characters come out escaped and the
    // limit counts characters before escaping.
    case Json::value_t::string:
      return "string " + json::compact(Json(excerpt(v.get_ref<const std::string&>())));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

// Invalid UTF-8 is repaired before counting, so the cut falls between whole characters. 100
// characters come back unchanged; 101 become the first 100 and the ellipsis.
std::string excerpt(std::string_view text) {
  std::string valid = utf8_lossy(text);
  if (count_chars(valid) <= kExcerptChars) return valid;
  return first_chars(valid, kExcerptChars) + "\u2026";
}

void invalid_type(const Json& found, std::string_view expected) {
  fail("invalid type: {}, expected {}", describe(found), expected);
}

void invalid_value(const Json& found, std::string_view expected) {
  fail("invalid value: {}, expected {}", describe(found), expected);
}

void missing_field(std::string_view key) { fail("missing field `{}`", key); }

// `position` is the index of the first required field without an element: `[1]` read as a Request
// gives "invalid length 1, expected struct Request with 3 elements".
void too_short(std::size_t position, std::string_view record, std::size_t fields) {
  fail("invalid length {}, expected struct {} with {} {}", position, record, fields,
       fields == 1 ? "element" : "elements");
}

// `length` is the size of the whole array.
void too_long(std::size_t length) {
  fail("invalid length {}, expected fewer elements in array", length);
}

void detail::not_a_record(const Json& found, std::string_view record) {
  invalid_type(found, fmt::format("struct {}", record));
}

namespace read {

std::string string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

namespace {
// A non-negative integer within `max`; a fraction or an exponent is a wrong type whatever
// its value, a negative or too large integer a wrong value.
std::uint64_t unsigned_within(const Json& v, std::uint64_t max, std::string_view word) {
  // Tested first because is_number_integer is also true for unsigned values, and those above the
  // int64 range would turn negative in the branch below.
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > max) invalid_value(v, word);
    return n;
  }
  if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    // The sign is checked before the cast: -1 would become the largest uint64 and pass as a u64.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) invalid_value(v, word);
    return static_cast<std::uint64_t>(n);
  }
  invalid_type(v, word);
}
}  // namespace

std::uint64_t u64(const Json& v) {
  return unsigned_within(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// The bound makes the narrowing lossless: 4294967295 passes, 4294967296 is an invalid value.
std::uint32_t u32(const Json& v) {
  return static_cast<std::uint32_t>(
      unsigned_within(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

bool boolean(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// An empty array gives an empty list. The first item that is not a string ends the reading, and
// the message describes that item, not the array.
std::vector<std::string> strings(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(string(item));
  return out;
}

}  // namespace read
}  // namespace pelko::proto
