// Semantic versions, as releases are numbered: major.minor.patch, an optional pre-release
// part after "-" and an optional build part after "+".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::update {

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers; empty: a release
  std::vector<std::string> build;  // likewise; empty: none

  // Numbers first, then the pre-release part as semantic versioning orders it (a release
  // above its pre-releases) and then the build part, which releases need to tell rebuilds
  // apart: none lowest, identifiers compared one by one, numeric ones as numbers and below
  // alphanumeric ones, those as text.
  std::strong_ordering operator<=>(const Semver& other) const;
  bool operator==(const Semver& other) const { return (*this <=> other) == 0; }

  std::string text() const;
};

// nullopt for anything that is not exactly a semantic version.
std::optional<Semver> parse_semver(std::string_view text);

// The text without its leading "v" characters.
std::string_view strip_v(std::string_view text);

}  // namespace pelko::update
