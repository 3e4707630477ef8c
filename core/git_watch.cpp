#include "core/git_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/guard_policy.hpp"
#include "core/guard_protected.hpp"

namespace pelko::git_watch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "pelko_core::git_watch";
constexpr const char* kCommonDir = "commondir";
constexpr const char* kWorktreeConfig = "config.worktree";
constexpr const char* kPlanted = ".pelko/planted";

bool there(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// One git folder and the names that may not appear in it: a linked worktree's "commondir" is
// git's own.
struct Folder {
  fs::path path;
  std::vector<std::string> names;
  // Those there when the watch began, and still there since: the user's.
  std::set<std::string> users;
};

std::vector<Folder> folders_of(const fs::path& project) {
  std::vector<Folder> out;
  for (const auto& git : guard::git_folders(project)) {
    Folder f{git.path, {kWorktreeConfig}, {}};
    if (!git.linked) f.names.push_back(kCommonDir);
    for (const auto& name : f.names)
      if (there(f.path / name)) f.users.insert(name);
    out.push_back(std::move(f));
  }
  return out;
}

std::string shown(const fs::path& project, const fs::path& p) {
  return utf8_lossy((guard::is_under(p, project) ? p.lexically_relative(project) : p).native());
}

// "commondir-20261227T174327Z", then "-2", "-3"... where that is taken.
fs::path free_name(const fs::path& folder, const std::string& name) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  fs::path p = folder / fmt::format("{}-{}", name, stamp);
  for (int n = 2; there(p); ++n) p = folder / fmt::format("{}-{}-{}", name, stamp, n);
  return p;
}

// The folder of ".pelko/planted" for what came out of `git_dir`: the same path below it,
// relative to the project when inside it.
fs::path aside_folder(const fs::path& project, const fs::path& git_dir) {
  fs::path rel = guard::is_under(git_dir, project) ? git_dir.lexically_relative(project)
                                                   : git_dir.relative_path();
  return rel == "." ? fs::path(kPlanted) : kPlanted / rel;
}

// Moves `file` to `to`, across file systems by a copy.
void move_to(const fs::path& file, const fs::path& to) {
  std::error_code ec;
  fs::rename(file, to, ec);
  if (ec != std::errc::cross_device_link) {
    if (ec) throw fs::filesystem_error("rename", file, to, ec);
    return;
  }
  fs::copy(file, to, fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  fs::remove_all(file);
}

// Takes `file` out of its git folder: into ".pelko/planted", else away. Nullopt when it was
// gone already or is still there.
std::optional<Moved> take_away(const fs::path& project, const fs::path& file) {
  try {
    fs::path folder = files::make_real_dirs(project, aside_folder(project, file.parent_path()));
    fs::path to = free_name(folder, file.filename().string());
    move_to(file, to);
    return Moved{file, to};
  } catch (const std::exception& e) {
    if (!there(file)) return std::nullopt;
    log::warn(kLog, "cannot move {} aside: {}", utf8_lossy(file.native()), display(e));
  }
  std::error_code ec;
  fs::remove_all(file, ec);
  if (!ec) return Moved{file, std::nullopt};
  log::warn(kLog, "cannot remove {}: {}", utf8_lossy(file.native()), ec.message());
  return std::nullopt;
}

// Reads the pending events; true when one may name a watched file.
bool drain(int fd) {
  alignas(inotify_event) char buf[4096];
  bool hit = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return hit;  // drained (the descriptor does not block)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
      if ((e->mask & IN_Q_OVERFLOW) || name == kCommonDir || name == kWorktreeConfig) hit = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace

// Watches with inotify on a thread of its own, woken by an eventfd to stop.
class Watch {
 public:
  Watch(fs::path project, Report report)
      : project_(std::move(project)), report_(std::move(report)), folders_(folders_of(project_)) {
    notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (notify_ < 0 || stop_ < 0) {
      // Sweeps at each git command and each session end still run.
      log::warn(kLog, "no watch of {}: {}", utf8_lossy(project_.native()), std::strerror(errno));
      return;
    }
    for (const auto& f : folders_)
      // A user's file that goes stops being one: the next to appear under its name is planted.
      ::inotify_add_watch(notify_, f.path.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
    thread_ = std::thread([this] { run(); });
  }

  ~Watch() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      if (::write(stop_, &one, sizeof one) < 0) {
        // An eventfd write only fails on overflow, which one write cannot reach.
      }
      thread_.join();
    }
    for (int fd : {notify_, stop_})
      if (fd >= 0) ::close(fd);
  }

  const fs::path& project() const { return project_; }

  void sweep() {
    std::lock_guard lock(mutex_);
    take_planted();
  }

 private:
  // Under the lock, reports included: once a sweep has returned, every file moved so far has
  // been reported. (The report may take the state mutex; nothing takes this lock under it.)
  void take_planted() {
    // A file of the user's that went since is no longer one.
    for (auto& f : folders_)
      std::erase_if(f.users, [&](const std::string& name) { return !there(f.path / name); });
    for (const auto& f : folders_)
      for (const auto& name : f.names)
        if (!f.users.count(name) && there(f.path / name))
          if (auto m = take_away(project_, f.path / name)) tell(*m);
  }

  void tell(const Moved& m) {
    try {
      if (report_) report_(m);
    } catch (const std::exception& e) {
      log::warn(kLog, "report of {}: {}", utf8_lossy(m.from.native()), display(e));
    }
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{notify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::warn(kLog, "watch of {} ends: {}", utf8_lossy(project_.native()), std::strerror(errno));
        return;
      }
      if (fds[1].revents) return;
      if (drain(notify_)) sweep();
    }
  }

  const fs::path project_;
  const Report report_;
  std::mutex mutex_;
  std::vector<Folder> folders_;  // behind mutex_
  int notify_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

namespace {

// The running watches by project. A watch that ends leaves its entry expired until the next
// watch of its project replaces it.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<fs::path, std::weak_ptr<Watch>>& registry() {
  static std::map<fs::path, std::weak_ptr<Watch>> watches;
  return watches;
}

std::shared_ptr<Watch> watch_holding(const fs::path& folder) {
  std::lock_guard lock(registry_mutex());
  for (auto it = registry().begin(); it != registry().end();) {
    auto w = it->second.lock();
    if (!w) {
      it = registry().erase(it);
      continue;
    }
    if (guard::is_under(folder, w->project())) return w;
    ++it;
  }
  return nullptr;
}

}  // namespace

Lease::Lease(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    watch_ = std::move(other.watch_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() noexcept {
  if (!watch_) return;
  try {
    watch_->sweep();
  } catch (const std::exception& e) {
    log::warn(kLog, "last sweep of {}: {}", utf8_lossy(watch_->project().native()), display(e));
  }
  watch_.reset();
}

Lease watch(const fs::path& project, Report report) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lock(registry_mutex());
    std::weak_ptr<Watch>& slot = registry()[project];
    w = slot.lock();
    if (!w) {
      w = std::make_shared<Watch>(project, std::move(report));
      slot = w;
      return Lease(std::move(w));
    }
  }
  w->sweep();
  return Lease(std::move(w));
}

void sweep(const fs::path& folder) {
  if (auto w = watch_holding(folder)) w->sweep();
}

std::string chat_line(const fs::path& project, const Moved& moved) {
  if (moved.to)
    return fmt::format(
        "{} est apparu pendant une session d'agent : Pelko l'a déplacé dans {} pour que git ne "
        "le lise pas.",
        shown(project, moved.from), shown(project, *moved.to));
  return fmt::format(
      "{} est apparu pendant une session d'agent : Pelko l'a supprimé pour que git ne le lise "
      "pas.",
      shown(project, moved.from));
}

void remove_placeholders(const fs::path& project) {
  auto remove_when = [](const fs::path& folder, const char* name, auto placeholder) {
    try {
      // Three bytes tell "." and ".\n" from anything longer; a link is no placeholder.
      auto text = files::read_regular(folder, name, 3);
      if (text && placeholder(*text)) fs::remove(folder / name);
    } catch (const std::exception& e) {
      log::warn(kLog, "{}: {}", utf8_lossy((folder / name).native()), display(e));
    }
  };
  for (const auto& git : guard::git_folders(project)) {
    if (git.linked) continue;
    remove_when(git.path, kCommonDir, [](const std::string& t) { return t == "." || t == ".\n"; });
    remove_when(git.path, kWorktreeConfig, [](const std::string& t) { return t.empty(); });
  }
}

}  // namespace pelko::git_watch
