/*
 * Assembles the fixed description of the application from constants, build-supplied data and the
 * caller's asset set. The version is written once as text and parsed into numbers for the package
 * entry, and the update key can come from the environment.
 */
#include "desktop/context.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace pelko {

namespace {

constexpr const char* kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "frame-src bgui: http://bgui.localhost http: https:";
// The relay server's base address: each update check replaces this endpoint with one on
// the server the user configured, so it is never contacted.
constexpr const char* kUpdateEndpoint = "https://relay.pelko.app/releases/desktop.json";
constexpr int kIconSide = 512;

// Consumes its part from the front of text, so calls must run in order: "2.0.13" yields 2 and
// leaves "0.13", then 0 and leaves "13", then 13.
unsigned number(std::string_view& text, bool last) {
  auto dot = last ? text.size() : text.find('.');
  if (dot == std::string_view::npos) throw std::invalid_argument("version sans point");
  auto part = text.substr(0, dot);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size())
    throw std::invalid_argument("version invalide");
  text.remove_prefix(last ? dot : dot + 1);
  return value;
}

}  // namespace

Version parse_version(std::string_view text) {
  Version v;
  v.major = number(text, false);
  v.minor = number(text, false);
  v.patch = number(text, true);
  return v;
}

std::string update_pubkey() {
  const char* set = std::getenv("PELKO_UPDATE_PUBKEY");
  if (set && *set) return set;
  return std::string(builtin_update_pubkey());
}

namespace main {

AppContext inner(const assets::AssetSet& assets) {
  AppContext c;
  c.identity = {"Pelko", "2.0.0", kAppId};
  c.windows.push_back({"main", "/index.html", "Pelko", 1180, 780, 860, 560});
  c.policy = kPolicy;
  // Reads the identity's version, so the identity must be filled in first.
  c.package = {"Pelko", parse_version(c.identity.version), "", "", "pelko-desktop"};
  c.icon = {kIconSide, kIconSide, default_icon_rgba()};
  c.permissions = page_permissions();
  // Stored as a pointer, so the asset set must outlive the context.
  c.assets = &assets;
  c.updater = {{kUpdateEndpoint}, update_pubkey()};
  return c;
}

}  // namespace main
}  // namespace pelko
