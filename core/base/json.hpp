// The JSON layer: declared-order writers for records, sorted generic values, and a
// strict reader for stored records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelko {

// Generic values: object keys in ascending byte order at every level.
using Json = nlohmann::json;
// Records written by their own writers: keys in declared order.
using OrderedJson = nlohmann::ordered_json;

namespace json {

// Compact text, non-ASCII as UTF-8; invalid UTF-8 is replaced, never thrown.
std::string compact(const Json& v);
std::string compact(const OrderedJson& v);
// Two-space indent, no final newline.
std::string pretty(const Json& v);
std::string pretty(const OrderedJson& v);

// A record's declared-order form turned into a generic value (keys sorted).
Json to_generic(const OrderedJson& v);

// Both readers refuse text nested deeper than this many arrays and objects before they
// build anything: copying, printing and comparing a value recurse once per level, and no
// real record or tool input comes near it.
inline constexpr std::size_t kMaxDepth = 512;

// Lenient parse of outside text (the agent CLI's lines): nullopt when it is not JSON or is
// nested too deep.
std::optional<Json> parse_lenient(std::string_view text);

// Strict parse for stored records: one complete JSON value, trailing text rejected; the
// error names the reader's position. A key given twice in an object is kept as a marker,
// which `Fields` reports as "duplicate field `{}`" only when the record knows that key.
Json parse_strict(std::string_view text);

// The offset of the bracket that opens level kMaxDepth + 1, when the text has one outside
// its strings. Exact for every text the JSON grammar accepts, up to its first error.
std::optional<std::size_t> too_deep(std::string_view text);

// Reads the members of one stored object.
class Fields {
 public:
  // Fails with "invalid type: expected an object" when `v` is not an object.
  explicit Fields(const Json& v);
  // Fields refers to the value it reads: keep the value alive.
  explicit Fields(Json&&) = delete;

  // nullptr when missing; throws "duplicate field `{}`" when the key was repeated.
  const Json* find(std::string_view key) const;
  // Throws "missing field `{}`" when missing.
  const Json& req_value(std::string_view key) const;

  template <class T>
  T req(std::string_view key) const {
    return convert<T>(key, req_value(key));
  }
  // Missing and null both read as absent.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return convert<T>(key, *v);
  }
  // Missing reads as `fallback`.
  template <class T>
  T get_or(std::string_view key, T fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    return convert<T>(key, *v);
  }

  template <class T>
  static T convert(std::string_view key, const Json& v);

 private:
  const Json& obj_;
};

// Whether `v` is the marker that stands for a repeated key.
bool is_duplicate_marker(const Json& v);

template <>
std::string Fields::convert<std::string>(std::string_view key, const Json& v);
template <>
std::uint64_t Fields::convert<std::uint64_t>(std::string_view key, const Json& v);
template <>
std::uint32_t Fields::convert<std::uint32_t>(std::string_view key, const Json& v);
template <>
std::uint16_t Fields::convert<std::uint16_t>(std::string_view key, const Json& v);
template <>
bool Fields::convert<bool>(std::string_view key, const Json& v);
template <>
double Fields::convert<double>(std::string_view key, const Json& v);
template <>
Json Fields::convert<Json>(std::string_view key, const Json& v);
template <>
std::vector<std::string> Fields::convert<std::vector<std::string>>(std::string_view key,
                                                                   const Json& v);

// Non-negative integer that fits 64 bits (no fraction, no exponent form), else nullopt.
std::optional<std::uint64_t> as_unsigned(const Json& v);

}  // namespace json
}  // namespace pelko
