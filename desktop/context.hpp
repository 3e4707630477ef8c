// The application context: the built-in, read-only description of the desktop application
// that the window shell needs before its event loop starts (identity, the one window, the
// page policy, the updater's settings, the default icon, the page permissions and the
// embedded web files). Built once, never changed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets.hpp"
#include "desktop/gate.hpp"

namespace pelko {

// Names the session-bus name of the single-instance guard and the web view's data folder.
inline constexpr const char* kAppId = "app.pelko.desktop";
inline constexpr const char* kAppOrigin = "pelko-app://localhost";

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const Version&) const = default;
};
// "major.minor.patch"; throws on anything else.
Version parse_version(std::string_view text);

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct WindowConfig {
  std::string label;
  std::string page;  // a path of the embedded set
  std::string title;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // no maximum
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a whole minisign public key file
};

struct Icon {
  int width = 0, height = 0;
  std::span<const unsigned char> rgba;  // 4 bytes a pixel, rows from the top
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  std::string policy;  // the page's content security policy, before hash sources
  PackageInfo package;
  Icon icon;
  Permissions permissions;
  const assets::AssetSet* assets = nullptr;
  UpdaterSettings updater;
};

// From the build: the icon's pixels and the release signing key's public half.
std::span<const unsigned char> default_icon_rgba();
std::string_view builtin_update_pubkey();

// PELKO_UPDATE_PUBKEY when set and not empty, else the built-in key.
std::string update_pubkey();

namespace main {
// Assembles the context around the embedded asset set.
AppContext inner(const assets::AssetSet& assets);
}  // namespace main

}  // namespace pelko
