// The update feed: where it lives on the configured server, the document it serves, and the
// check and download over HTTPS.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.hpp"
#include "desktop/update/package.hpp"
#include "desktop/update/semver.hpp"

namespace pelko::update {

// A newer release than the running one, as the feed announced it.
struct FoundUpdate {
  std::string version{};  // without leading "v"s
  std::optional<std::string> notes{};
  std::string url{};        // the package
  std::string signature{};  // base64 of a whole minisign signature file
  std::optional<std::string> date{};
};

// The platform entries looked for, in this order.
inline constexpr std::string_view kPlatformKeys[] = {"linux-x86_64-appimage", "linux-x86_64"};

// The server address trimmed of white space and of every trailing "/", then
// "/releases/desktop.json"; throws when that is not an absolute https address.
std::string feed_endpoint(std::string_view server_url);

// One feed document (the body of a 2xx answer) as the release it announces, whatever its
// version.
FoundUpdate read_feed(std::string_view body);

// The check: nullopt for status 204 or a release no newer than `current`.
async::awaitable<std::optional<FoundUpdate>> check(std::string endpoint, Semver current);

// The package, not yet verified, written as it arrives into a file beside `target`.
async::awaitable<StagedFile> download(FoundUpdate update, std::filesystem::path target);

// Exported for the tests: the reason an RFC 3339 date-time is refused, nullopt when it is one.
std::optional<std::string> rfc3339_error(std::string_view text);

}  // namespace pelko::update
