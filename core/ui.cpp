#include "core/ui.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/project_files.hpp"
#include "core/security.hpp"

namespace pelko {
namespace ui::embedded {
extern const std::string_view kBridgeScript;  // generated from core/ui_bridge.js
}  // namespace ui::embedded

namespace fs = std::filesystem;

namespace {

struct Stored {
  UiVersion info;
  fs::path path;
};

// Decimal digits with one optional leading '+', within 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// "N.html" written as the store writes it: no sign, no leading zero. A stray "7.txt" or
// "007.html" is no version, since `html(7)` would never read it.
std::optional<std::uint32_t> version_of(std::string_view name) {
  constexpr std::string_view kExtension = ".html";
  if (!name.ends_with(kExtension)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kExtension.size());
  if (digits.empty() || digits.front() == '+' || (digits.size() > 1 && digits.front() == '0'))
    return std::nullopt;
  return parse_number(digits);
}

constexpr const char* kPageDir = ".pelko/ui";
constexpr const char* kPageFile = ".pelko/ui/index.html";
constexpr const char* kHistoryDir = ".pelko/ui-versions";

// A file of the project's page folders, or none when it is missing, a link or unreadable.
std::optional<std::string> regular_text(const fs::path& project, const fs::path& relative) {
  try {
    return project_files::read(project, relative);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Stored> read_entry(const fs::path& project, std::string_view name) {
  auto number = version_of(name);
  if (!number) return std::nullopt;
  fs::path relative = fs::path(kHistoryDir) / std::string(name);
  std::optional<std::string> read = regular_text(project, relative);
  if (!read) return std::nullopt;
  std::string content = std::move(*read);
  fs::path path = project / relative;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  std::uint64_t ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return Stored{{*number, ui::hash(content), content.size(), ms}, std::move(path)};
}

// No index file: the folder is the record, read and hashed in full at each listing. A
// history reached through a link lists nothing.
std::vector<Stored> list(const fs::path& project) {
  std::vector<Stored> out;
  for (const std::string& name : project_files::entries(project, kHistoryDir))
    if (auto stored = read_entry(project, name)) out.push_back(std::move(*stored));
  std::stable_sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) {
    return a.info.version < b.info.version;
  });
  return out;
}

void prune(const fs::path& project) {
  auto listed = list(project);
  if (listed.size() <= ui::kKeptVersions) return;
  std::size_t surplus = listed.size() - ui::kKeptVersions;
  for (std::size_t i = 0; i < surplus; ++i) ::unlink(listed[i].path.c_str());
}

// Lower-cased in full: tags written in capitals count too.
bool shows_something(std::string_view utf8) {
  std::string text = unicode_lower(utf8);
  for (std::string_view tag : {"<body", "<div", "<main"})
    if (text.find(tag) != std::string::npos) return true;
  return false;
}

// Why the page cannot be published, or none when it can.
std::optional<std::string> invalid_page(std::string_view bytes) {
  if (bytes.empty()) return "la page est vide";
  if (bytes.size() > ui::kMaxPageBytes)
    return fmt::format("la page dépasse 2 Mo ({} octets)", bytes.size());
  if (!is_utf8(bytes)) return "la page n'est pas en UTF-8";
  if (!shows_something(bytes)) return "la page ne contient pas de HTML affichable";
  return std::nullopt;
}

}  // namespace

namespace ui {

std::string hash(std::string_view bytes) { return security::hash(bytes); }

std::string_view bridge_script() { return embedded::kBridgeScript; }

namespace {

// After the first "<head>" (a head tag with attributes does not count), else in front.
std::string inject(std::string_view page, std::string_view injection) {
  constexpr std::string_view kHead = "<head>";
  std::size_t at = 0;
  for (std::size_t i = 0; i + kHead.size() <= page.size(); ++i) {
    if (ascii_iequal(page.substr(i, kHead.size()), kHead)) {
      at = i + kHead.size();
      break;
    }
  }
  std::string out;
  out.reserve(page.size() + injection.size());
  out.append(page.substr(0, at)).append(injection).append(page.substr(at));
  return out;
}

}  // namespace

std::string render(std::string_view page) {
  return inject(page, fmt::format("<meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
                                  "content=\"{}\"><script>{}</script>",
                                  kStaticPolicy, bridge_script()));
}

std::string render_remote(std::string_view page) {
  return inject(page, fmt::format("<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">"
                                  "<script>window.__pelkoRemote=true;</script><script>{}</script>",
                                  kRemotePolicy, bridge_script()));
}

std::optional<std::uint32_t> parse_version(std::string_view text) { return parse_number(text); }

}  // namespace ui

OrderedJson UiVersion::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["version"] = version;
  j["hash"] = hash;
  j["bytes"] = bytes;
  j["publishedAt"] = published_at;
  return j;
}

UiStore::UiStore(const fs::path& project)
    : project_(project),
      page_(project / kPageFile),
      history_(project / kHistoryDir) {}

std::vector<UiVersion> UiStore::versions() const {
  std::vector<UiVersion> out;
  for (auto& s : list(project_)) out.push_back(std::move(s.info));
  return out;
}

std::optional<UiVersion> UiStore::latest() const {
  auto all = versions();
  if (all.empty()) return std::nullopt;
  return std::move(all.back());
}

std::optional<std::string> UiStore::html(std::uint32_t version) const {
  return project_files::read_text(project_,
                                  fs::path(kHistoryDir) / (std::to_string(version) + ".html"));
}

void UiStore::restore(std::uint32_t version) const {
  auto text = html(version);
  if (!text) fail("version {} introuvable", version);
  files::make_real_dirs(project_, kPageDir);
  files::write_atomic(page_, *text);
}

std::optional<UiVersion> UiStore::publish_if_changed() const {
  std::optional<std::string> read = regular_text(project_, kPageFile);
  if (!read) return std::nullopt;
  std::string page = std::move(*read);
  // A link as the history would have versions read and written elsewhere: the refusal names it.
  files::check_real_dirs(project_, kHistoryDir);
  auto listed = list(project_);
  if (!listed.empty() && listed.back().info.hash == ui::hash(page)) return std::nullopt;
  if (auto reason = invalid_page(page)) throw Error(*reason);
  std::uint32_t newest = listed.empty() ? 0 : listed.back().info.version;
  // A hand-made file may carry the largest number; wrapping to 0 would hide every later
  // version behind it.
  if (newest == std::numeric_limits<std::uint32_t>::max())
    fail("plus aucun numéro de version libre après {}", newest);
  std::uint32_t next = newest + 1;

  files::make_real_dirs(project_, kHistoryDir);
  // Through a temporary file: a listing running beside never reads half a version.
  files::write_atomic(history_ / (std::to_string(next) + ".html"), page);
  prune(project_);
  for (auto& s : list(project_))
    if (s.info.version == next) return std::move(s.info);
  return std::nullopt;
}

}  // namespace pelko
