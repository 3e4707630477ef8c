// Reading records out of generic JSON values, by name (an object) or by position (an array),
// with the reader's own messages: "invalid type: integer `5`, expected a string", "missing
// field `token`", "invalid length 1, expected struct PairParams with 2 elements". Clients see
// these texts, so their forms are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace pelko::proto {

// How the messages show a value: "null", "boolean `true`", "integer `-1`", "floating point
// `2.5`", "string \"x\"", "sequence", "map". A long string is shown as its excerpt.
std::string describe(const Json& v);

// A text of a request as an error message quotes it: its first kExcerptChars characters and
// "…" when it is longer, so that a reply never repeats a long input.
inline constexpr std::size_t kExcerptChars = 100;
std::string excerpt(std::string_view text);

// The failures; each throws an Error with the message alone (no key, no position).
[[noreturn]] void invalid_type(const Json& found, std::string_view expected);
[[noreturn]] void invalid_value(const Json& found, std::string_view expected);
[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void too_short(std::size_t position, std::string_view record, std::size_t fields);
[[noreturn]] void too_long(std::size_t length);

// One value of each field type. Null is refused by all of them; an optional member reads
// null as absent (below).
namespace read {
std::string string(const Json& v);
std::uint64_t u64(const Json& v);
std::uint32_t u32(const Json& v);
bool boolean(const Json& v);
std::vector<std::string> strings(const Json& v);
}  // namespace read

inline void read_into(std::string& out, const Json& v) { out = read::string(v); }
inline void read_into(std::uint64_t& out, const Json& v) { out = read::u64(v); }
inline void read_into(std::uint32_t& out, const Json& v) { out = read::u32(v); }
inline void read_into(bool& out, const Json& v) { out = read::boolean(v); }
inline void read_into(std::vector<std::string>& out, const Json& v) { out = read::strings(v); }
// Any JSON value, taken as it is.
inline void read_into(Json& out, const Json& v) { out = v; }

template <class T>
void read_into(std::optional<T>& out, const Json& v) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  read_into(value, v);
  out = std::move(value);
}

// One field of record R: its key, whether leaving it out is an error, and its reader.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  void (*read)(R&, const Json&);
};

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
};
template <auto Member>
using OwnerOf = typename MemberOf<decltype(Member)>::Class;
}  // namespace detail

// A field read into `Member` by its type; left out, it keeps the record's default.
template <auto Member>
constexpr Field<detail::OwnerOf<Member>> defaulted(std::string_view key) {
  using R = detail::OwnerOf<Member>;
  return {key, false, [](R& r, const Json& v) { read_into(r.*Member, v); }};
}
// The same, but leaving it out fails with "missing field `{key}`".
template <auto Member>
constexpr Field<detail::OwnerOf<Member>> required(std::string_view key) {
  auto f = defaulted<Member>(key);
  f.required = true;
  return f;
}

template <class R>
struct RecordSpec {
  std::string_view name;            // "PairParams": shown as "struct PairParams"
  std::span<const Field<R>> fields;  // declaration order, which is also the positional order
  bool by_position = true;           // an array is read by position (else refused)
};

namespace detail {
// Which field of `fields` has this key, byte for byte; npos when none.
template <class R>
std::size_t index_of(std::span<const Field<R>> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return i;
  return static_cast<std::size_t>(-1);
}
[[noreturn]] void not_a_record(const Json& found, std::string_view record);
}  // namespace detail

// Reads a record: an object key by key in ascending order (keys it does not know passed
// over, then the first required field not given in declaration order fails), an array
// element by element. The first value that fails ends the reading with its message.
template <class R>
R read_record(const Json& v, const RecordSpec<R>& spec) {
  R record{};
  const auto& fields = spec.fields;
  if (v.is_object()) {
    std::vector<bool> given(fields.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::size_t i = detail::index_of(fields, it.key());
      if (i >= fields.size()) continue;
      fields[i].read(record, *it);
      given[i] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !given[i]) missing_field(fields[i].key);
  } else if (v.is_array() && spec.by_position) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < v.size())
        fields[i].read(record, v[i]);
      else if (fields[i].required)
        too_short(i, spec.name, fields.size());
    }
    if (v.size() > fields.size()) too_long(v.size());
  } else {
    detail::not_a_record(v, spec.name);
  }
  return record;
}

}  // namespace pelko::proto
