/*
 * Prints, parses and reads JSON values. Both parsers first scan the raw text for excess nesting;
 * the lenient one then uses nlohmann's own parser, while the strict one feeds parser events to a
 * builder that leaves a marker where a key was repeated. Fields looks up members of a parsed
 * object and turns a marker into an error at that moment, so a repeated key nobody asks for does
 * no harm. The convert specializations check the type and range of each member before handing it
 * out.
 */
#include "core/base/json.hpp"

#include <deque>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace pelko::json {
namespace {

constexpr std::uint8_t kDuplicateSubtype = 0xD7;

template <class J>
std::string dump(const J& v, int indent) {
  // An indent of -1 puts everything on one line.
  return v.dump(indent, ' ', false, J::error_handler_t::replace);
}

// Builds a generic value like nlohmann's own DOM parser, except that a repeated key
// becomes a binary marker (JSON text can never produce a binary value).
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  // For {"a":1,"a":[2]} the second "a" overwrites the 1 with the marker and is queued as a
  // duplicate. The array that follows is then built in scratch_, so the marker stays in the
  // object.
  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    if (obj.contains(k)) {
      obj[k] = Json::binary({}, kDuplicateSubtype);
      pending_.push_back({k, true});
    } else {
      pending_.push_back({k, false});
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // fail throws, which ends the parse at the first error; that is why parse_strict can ignore
    // the result of sax_parse.
    fail("invalid JSON at byte {}: {}", position, strip_prefix(ex.what()));
  }

 private:
  struct Key {
    std::string name;
    bool duplicate;
  };

  static std::string strip_prefix(const char* what) {
    std::string s = what;
    // nlohmann messages start with "[json.exception.parse_error.101] parse error at ...".
    if (auto p = s.find("] "); p != std::string::npos) s = s.substr(p + 2);
    return s;
  }

  template <class V>
  bool put(V&& v) {
    place(Json(std::forward<V>(v)));
    return true;
  }

  // Puts a value where the parser now stands and returns its address, so that open can push a
  // container and later events fill it in place. The address stays good while the container is
  // open: its parent gets no new element until the container closes.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A value event directly follows its key event, so the last pending key belongs to this value.
    // Taking it before a container is opened keeps inner keys from mixing with outer ones.
    Key k = std::move(pending_.back());
    pending_.pop_back();
    if (k.duplicate) {
      // Keep the marker; the repeated value itself is not needed.
      scratch_.push_back(std::move(v));
      return &scratch_.back();
    }
    Json& slot = parent[k.name];
    slot = std::move(v);
    return &slot;
  }

  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::vector<Key> pending_;
  // Holds the values of repeated keys while they are being built (std::deque keeps
  // addresses stable).
  std::deque<Json> scratch_;
};

std::string type_error(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for field `{}`: expected {}", key, expected);
}

}  // namespace

std::string compact(const Json& v) { return dump(v, -1); }
std::string compact(const OrderedJson& v) { return dump(v, -1); }
std::string pretty(const Json& v) { return dump(v, 2); }
std::string pretty(const OrderedJson& v) { return dump(v, 2); }

Json to_generic(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, item] : v.items()) out[k] = to_generic(item);
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& item : v) out.push_back(to_generic(item));
      return out;
    }
    case OrderedJson::value_t::string: return v.get<std::string>();
    case OrderedJson::value_t::boolean: return v.get<bool>();
    // Signed and unsigned integers are copied as separate kinds; reading a value above the signed
    // 64-bit maximum as signed would change it.
    case OrderedJson::value_t::number_unsigned: return v.get<std::uint64_t>();
    case OrderedJson::value_t::number_integer: return v.get<std::int64_t>();
    case OrderedJson::value_t::number_float: return v.get<double>();
    case OrderedJson::value_t::binary: return Json::binary(v.get_binary());
    // Null ends up here.
    default: return nullptr;
  }
}

std::optional<std::size_t> too_deep(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '[':
      case '{':
        if (++depth > kMaxDepth) return i;
        break;
      case ']':
      case '}':
        // A stray closing bracket at depth 0 must not wrap the unsigned counter. The text is
        // malformed then, and the parser reports it.
        if (depth > 0) --depth;
        break;
      // A backslash skips the character after it, so in "a\"[" the escaped quote does not end the
      // string and the bracket is not counted. If the text ends inside a string, i runs past the
      // end and the outer loop stops.
      case '"':
        // Skip the string: brackets inside it do not nest.
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

std::optional<Json> parse_lenient(std::string_view text) {
  if (too_deep(text)) return std::nullopt;
  // With exceptions turned off, bad text gives a discarded value. A repeated key is no error here:
  // the last value wins.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Json parse_strict(std::string_view text) {
  if (auto at = too_deep(text))
    fail("invalid JSON at byte {}: nested deeper than {} levels", *at + 1, kMaxDepth);
  Json root;
  StrictBuilder builder(root);
  // The final true makes the parser reject anything but whitespace after the value.
  Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  return root;
}

bool is_duplicate_marker(const Json& v) {
  // The subtype is compared too, so that a plain binary value put in by code is not taken for a
  // marker.
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kDuplicateSubtype;
}

Fields::Fields(const Json& v) : obj_(v) {
  if (!v.is_object()) fail("invalid type: expected an object");
}

const Json* Fields::find(std::string_view key) const {
  auto it = obj_.find(key);
  if (it == obj_.end()) return nullptr;
  // The check covers just the member asked for. A marker deeper inside its value stays there until
  // a Fields over that inner object looks it up.
  if (is_duplicate_marker(*it)) fail("duplicate field `{}`", key);
  return &*it;
}

const Json& Fields::req_value(std::string_view key) const {
  const Json* v = find(key);
  if (!v) fail("missing field `{}`", key);
  return *v;
}

std::optional<std::uint64_t> as_unsigned(const Json& v) {
  // This test must come first: is_number_integer is also true for unsigned values, and
  // 9223372036854775808 read as signed would look negative. The second test serves values built in
  // code from signed integers, such as 7; -1 and 7.0 both give nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

template <>
std::string Fields::convert<std::string>(std::string_view key, const Json& v) {
  if (!v.is_string()) throw Error(type_error(key, "a string"));
  return v.get<std::string>();
}

template <>
std::uint64_t Fields::convert<std::uint64_t>(std::string_view key, const Json& v) {
  auto n = as_unsigned(v);
  if (!n) throw Error(type_error(key, "an unsigned integer"));
  return *n;
}

template <class N>
static N narrow(std::string_view key, const Json& v) {
  // The value is read at full width and compared before the cast, which would otherwise cut it
  // silently: for 16 bits 65535 passes, while 65536 would become 0.
  auto n = Fields::convert<std::uint64_t>(key, v);
  if (n > std::numeric_limits<N>::max())
    throw Error(fmt::format("invalid value for field `{}`: {} is out of range", key, n));
  return static_cast<N>(n);
}

template <>
std::uint32_t Fields::convert<std::uint32_t>(std::string_view key, const Json& v) {
  return narrow<std::uint32_t>(key, v);
}

template <>
std::uint16_t Fields::convert<std::uint16_t>(std::string_view key, const Json& v) {
  return narrow<std::uint16_t>(key, v);
}

template <>
bool Fields::convert<bool>(std::string_view key, const Json& v) {
  if (!v.is_boolean()) throw Error(type_error(key, "a boolean"));
  return v.get<bool>();
}

template <>
double Fields::convert<double>(std::string_view key, const Json& v) {
  // Integers are accepted as well, so 3 reads as 3.0; above 2^53 they may be rounded.
  if (!v.is_number()) throw Error(type_error(key, "a number"));
  return v.get<double>();
}

template <>
Json Fields::convert<Json>(std::string_view, const Json& v) {
  // Takes a value of any type, including null. Through opt a null still reads as absent, since opt
  // tests for it before converting.
  return v;
}

template <>
std::vector<std::string> Fields::convert<std::vector<std::string>>(std::string_view key,
                                                                   const Json& v) {
  if (!v.is_array()) throw Error(type_error(key, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // One wrong element fails the whole field; an empty array is fine.
    if (!item.is_string()) throw Error(type_error(key, "an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace pelko::json
