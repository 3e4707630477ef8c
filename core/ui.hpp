// A workspace's custom page: the page being edited (".pelko/ui/index.html"), its numbered
// published versions (".pelko/ui-versions/N.html", the newest 30 kept), and the policy and
// bridge script every page is shown with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace pelko {

// One published version, as read from its file at each listing.
struct UiVersion {
  std::uint32_t version = 0;
  std::string hash;  // ui::hash of the file's bytes
  std::uint64_t bytes = 0;
  std::uint64_t published_at = 0;  // the file's modification time, ms since the epoch

  bool operator==(const UiVersion&) const = default;
  // Keys "version", "hash", "bytes", "publishedAt", in that order.
  OrderedJson to_json() const;
};

// Holds only paths; every operation reads the folder afresh, so a store may be built for
// each call and used from any thread. The page and the versions are read only as regular
// files in real folders of the project, never through a link.
class UiStore {
 public:
  explicit UiStore(const std::filesystem::path& project);
  static UiStore create(const std::filesystem::path& project) { return UiStore(project); }

  const std::filesystem::path& page() const { return page_; }
  const std::filesystem::path& history() const { return history_; }

  // Ascending by number; an unreadable or missing history gives none. Only files named
  // "N.html", N in canonical decimal (no sign, no leading zero) within 32 bits, count.
  std::vector<UiVersion> versions() const;
  // The highest-numbered version.
  std::optional<UiVersion> latest() const;
  // Version N's text; none when missing, unreadable or not UTF-8.
  std::optional<std::string> html(std::uint32_t version) const;
  // Writes version N over the page; "version {} introuvable" when it cannot be read.
  void restore(std::uint32_t version) const;
  // Stores the page as the next version when it differs from the newest one; none when
  // there is no page or nothing changed. An invalid page fails with a message for the user.
  std::optional<UiVersion> publish_if_changed() const;

 private:
  std::filesystem::path project_;
  std::filesystem::path page_;
  std::filesystem::path history_;
};

namespace ui {

inline constexpr std::size_t kMaxPageBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kKeptVersions = 30;

// SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string hash(std::string_view bytes);

// Stored pages may not reach the network at all.
inline constexpr std::string_view kStaticPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:; media-src data: blob:";
// A project's own application may reach its own server, through the host.
inline constexpr std::string_view kRemotePolicy =
    "default-src 'self' data: blob:; script-src 'self' 'unsafe-inline'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
    "media-src 'self' data: blob:; connect-src 'self'";

// The script that gives a page `window.pelko` (core/ui_bridge.js, compiled in).
std::string_view bridge_script();

// The page with the policy and the bridge put in right after its first "<head>" tag (letters
// in any case), or in front of everything when it has none.
std::string render(std::string_view page);
// The same for a document of the project's own application, whose bridge then carries its
// requests through the host.
std::string render_remote(std::string_view page);

// A version number as pages and file names write it: an optional '+', then decimal digits
// (leading zeros allowed), at most 4294967295.
std::optional<std::uint32_t> parse_version(std::string_view text);

}  // namespace ui
}  // namespace pelko
