#include "core/ui.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/core.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/security.hpp"

namespace pelko {
namespace fs = std::filesystem;

namespace {

struct Stored {
  UiVersion info;
  fs::path path;
};

// The file name less its last extension, whatever that extension is.
std::string_view stem(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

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

std::optional<Stored> read_entry(const fs::path& history, std::string_view name) {
  auto number = parse_number(stem(name));
  if (!number) return std::nullopt;
  fs::path path = history / std::string(name);
  std::string content;
  try {
    content = files::read(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  std::uint64_t ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return Stored{{*number, ui::hash(content), content.size(), ms}, std::move(path)};
}

// No index file: the folder is the record, read and hashed in full at each listing.
std::vector<Stored> list(const fs::path& history) {
  std::vector<Stored> out;
  DIR* dir = ::opendir(history.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto stored = read_entry(history, name)) out.push_back(std::move(*stored));
  }
  ::closedir(dir);
  std::stable_sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) {
    return a.info.version < b.info.version;
  });
  return out;
}

void prune(const fs::path& history) {
  auto listed = list(history);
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
    : page_(project / ".pelko" / "ui" / "index.html"),
      history_(project / ".pelko" / "ui-versions") {}

std::vector<UiVersion> UiStore::versions() const {
  std::vector<UiVersion> out;
  for (auto& s : list(history_)) out.push_back(std::move(s.info));
  return out;
}

std::optional<UiVersion> UiStore::latest() const {
  auto all = versions();
  if (all.empty()) return std::nullopt;
  return std::move(all.back());
}

std::optional<std::string> UiStore::html(std::uint32_t version) const {
  std::string text;
  try {
    text = files::read(history_ / (std::to_string(version) + ".html"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

void UiStore::restore(std::uint32_t version) const {
  auto text = html(version);
  if (!text) fail("version {} introuvable", version);
  files::create_dirs(page_.parent_path());
  files::write_atomic(page_, *text);
}

std::optional<UiVersion> UiStore::publish_if_changed() const {
  std::string page;
  try {
    page = files::read(page_);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto listed = list(history_);
  if (!listed.empty() && listed.back().info.hash == ui::hash(page)) return std::nullopt;
  if (auto reason = invalid_page(page)) throw Error(*reason);
  std::uint32_t newest = listed.empty() ? 0 : listed.back().info.version;
  // A hand-made file may carry the largest number; wrapping to 0 would hide every later
  // version behind it.
  if (newest == std::numeric_limits<std::uint32_t>::max())
    fail("plus aucun numéro de version libre après {}", newest);
  std::uint32_t next = newest + 1;

  files::create_dirs(history_);
  // Through a temporary file: a listing running beside never reads half a version.
  files::write_atomic(history_ / (std::to_string(next) + ".html"), page);
  prune(history_);
  for (auto& s : list(history_))
    if (s.info.version == next) return std::move(s.info);
  return std::nullopt;
}

namespace {

constexpr std::chrono::seconds kWatchPeriod{2};

// The projects added with a new team since the last pass: one onboarding task each, not
// awaited. The list is emptied, so an onboarding that fails is not retried.
void start_onboardings(const Core& core, const boost::asio::any_io_executor& executor) {
  std::vector<std::string> ids;
  {
    auto s = core.state();
    ids = std::exchange(s->to_onboard, {});
  }
  for (const std::string& id : ids)
    agents::detach(executor, core.onboard(id), fmt::format("onboarding of {}", id));
}

async::awaitable<void> watch(Core core) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pause(executor);
  for (;;) {
    start_onboardings(core, executor);
    // The custom page of each available workspace is published here, once that step is in.
    pause.expires_after(kWatchPeriod);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

// Not a coroutine itself: the watcher holds its own copy of the core, never `this`.
async::awaitable<void> Core::watch_ui() const { return watch(*this); }

}  // namespace pelko
