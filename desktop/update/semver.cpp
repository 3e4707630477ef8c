/*
 * Parses, orders and prints versions. parse_semver cuts the text into build, pre-release and core
 * parts and checks them, so the comparison can work on well-formed identifiers without failing.
 * Those stay strings, which lets text() give back a parsed version as it was written and lets
 * digit runs of any length be compared without converting them.
 */
#include "desktop/update/semver.hpp"

#include <algorithm>

namespace pelko::update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Refuses an empty string, leading zeros ("01", though "0" passes) and values past 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit without overflowing: at 1844674407370955161 a next digit of 5 still
    // fits, and 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Keeps empty parts, so "1..2" gives "1", "", "2" and an empty text gives one empty part; the
// callers' checks then reject them.
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.emplace_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Digit strings of any length, leading zeros allowed (build identifiers keep them).
std::strong_ordering numeric_order(std::string_view a, std::string_view b) {
  auto significant = [](std::string_view s) {
    auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  a = significant(a);
  b = significant(b);
  // Without leading zeros the longer number is the larger, and at equal length text order is
  // numeric order: "007" becomes "7" and sorts below "12". "01" and "1" compare equal, and zero
  // becomes the empty string, below the rest.
  if (auto c = a.size() <=> b.size(); c != 0) return c;
  return a.compare(b) <=> 0;
}

std::strong_ordering identifier_order(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) return numeric_order(a, b);
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering identifiers_order(const std::vector<std::string>& a,
                                       const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = identifier_order(a[i], b[i]); c != 0) return c;
  // When the shared identifiers are equal the longer list is greater: rc.1 sorts below rc.1.1.
  return a.size() <=> b.size();
}

// The first part must not be empty or its dot would be lost; parse_semver sees to that.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

}  // namespace

std::strong_ordering Semver::operator<=>(const Semver& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // Decided here because identifiers_order would put the empty list first, and so a release below
  // its pre-releases. The whole order runs 1.0.0-rc.1, 1.0.0, 1.0.0+1, 1.0.0+2.
  if (pre.empty() != other.pre.empty())
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = identifiers_order(pre, other.pre); c != 0) return c;
  // No build part is lowest; identifiers_order already puts an empty list first.
  return identifiers_order(build, other.build);
}

std::string Semver::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + joined(pre);
  if (!build.empty()) out += "+" + joined(build);
  return out;
}

std::optional<Semver> parse_semver(std::string_view text) {
  Semver v;
  // The build part is cut off first, since it may contain "-": in "1.0.0+a-b" the dash does not
  // start a pre-release. A second "+" stays in the build part and fails its character check.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = split_dots(text.substr(plus + 1));
    if (!std::all_of(v.build.begin(), v.build.end(), identifier_chars)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first dash separates; later ones belong to the identifiers, as in "1.0.0-rc-1".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split_dots(text.substr(dash + 1));
    // Numeric identifiers may not have leading zeros here: "1.0.0-01" is refused, while "1.0.0+01"
    // is accepted.
    for (const auto& id : v.pre)
      if (!identifier_chars(id) || (all_digits(id) && !number(id))) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string_view strip_v(std::string_view text) {
  // For an empty text or one of "v" alone the search gives npos, at which substr would throw; the
  // minimum turns that into an empty result.
  return text.substr(std::min(text.find_first_not_of('v'), text.size()));
}

}  // namespace pelko::update
