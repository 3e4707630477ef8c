/*
 * Builds the process's shared hub from the configuration folder, then numbers, records and
 * broadcasts what happens in it. At start the registry's projects are opened, their histories
 * merged into one buffer in id order, and the event counter set past both the stored value and the
 * newest event. From then on events pass through push_event, which updates the counter file, the
 * project's history, the buffer and the subscribers in one go. Methods that accept a StateGuard
 * rely on their caller's lock. The others that need the state lock it themselves, and calling one
 * while holding a guard would lock the same non-recursive mutex twice.
 */
#include "core/core.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/ids.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/project_files.hpp"

namespace pelko {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "pelko_core::core";

std::string host_name() {
  // Zero-filled and offered one byte short, so that a name cut to fit still ends in a null.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return utf8_lossy(buf);
}

std::optional<fs::path> home_dir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> config_base() {
  // A relative value is ignored, and so is an empty one, which is not absolute either.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && fs::path(x).is_absolute())
    return fs::path(x);
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

// Opens every registered project; a folder that cannot be opened becomes a placeholder.
// When a folder now reports another id than its entry (its settings were lost), the entry
// follows the folder, so that removing or moving the project still finds it.
std::vector<Workspace> open_workspaces(Registry& registry, AcceptedStore& accepted,
                                       const std::string& language) {
  std::vector<Workspace> out;
  bool changed = false;
  // By reference, since a corrected id must land in the registry itself.
  for (auto& entry : registry.workspaces) {
    try {
      Workspace w = open_admitted(entry.path, entry.account_id, language, registry, accepted);
      if (w.id != entry.id) {
        entry.id = w.id;
        changed = true;
      }
      out.push_back(std::move(w));
    } catch (const std::exception& e) {
      log::warn(kTarget, "project {} unavailable: {}", entry.path, display(e));
      // The placeholder keeps the entry's id and account, so lookups by id still find the project.
      out.push_back(Workspace::unavailable(entry.id, entry.account_id, entry.path));
    }
  }
  // One save covers all corrected ids. If it fails, they still hold in memory for this run.
  if (changed) {
    try {
      registry.save();
    } catch (const std::exception& e) {
      log::warn(kTarget, "registry: {}", display(e));
    }
  }
  keep_changes(accepted);
  return out;
}

std::deque<Event> gather_history(const std::vector<Workspace>& workspaces) {
  std::vector<Event> all;
  for (const auto& w : workspaces) {
    auto events = w.load_history(kHistoryAtStart);
    std::move(events.begin(), events.end(), std::back_inserter(all));
  }
  // Ascending ids are what restore_counter (newest at the back) and the binary search of
  // events_since depend on. Equal ids keep the order of their workspaces.
  std::stable_sort(all.begin(), all.end(),
                   [](const Event& a, const Event& b) { return a.id < b.id; });
  return {std::make_move_iterator(all.begin()), std::make_move_iterator(all.end())};
}

// The file holds the next free id, while a history holds ids already used; adding one to the
// larger suits both. With 42 in the file and 41 as the last event the result is 43, which skips an
// id but repeats none. With the file unreadable, the same history gives 42.
std::uint64_t restore_counter(const fs::path& config_dir, const std::deque<Event>& events) {
  std::uint64_t stored = 0;
  try {
    stored = parse_counter(files::read(config_dir / "event-counter"));
  } catch (const std::exception&) {
  }
  if (!events.empty()) stored = std::max(stored, events.back().id);
  return stored + 1;
}

// A process that died while writing a file whole leaves the writer's temporary beside it:
// those of the folders written that way go at start, before anything writes again.
void remove_write_leftovers(const Core& core) {
  files::remove_temporaries(core.config_dir());
  std::error_code ec;
  // With the error code form, a skills folder that does not exist simply ends the loop.
  for (fs::directory_iterator it(core.skills(), ec), end; !ec && it != end; it.increment(ec))
    files::remove_temporaries(it->path());
  // The paths are copied under the lock and cleaned after its release, so that disk work does not
  // hold up the state.
  std::vector<fs::path> dots;  // of the available projects
  {
    auto s = core.state();
    for (const Workspace& w : s->workspaces)
      if (w.available) dots.push_back(w.dot_dir());
  }
  for (const fs::path& dot : dots) {
    // The empty name stands for the dot folder itself.
    for (const char* folder : {"", "memory", "guard", "ui", "ui-versions"})
      files::remove_temporaries(dot / folder);
    files::remove_temporaries(dot.parent_path() / ".git" / "info");
  }
}

}  // namespace

CounterFile::~CounterFile() {
  if (fd_ >= 0) ::close(fd_);
}

void CounterFile::write(std::uint64_t value) {
  // Opened on the first write and kept. A symbolic link in the file's place is refused, and the
  // next call tries again.
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) return;
  std::string text = std::to_string(value);
  // Digits go in first, then the file is cut to their length. Without the cut, "2" written over
  // "abcdef" would leave "2bcdef", which parse_counter reads as 0.
  if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
    // Try a fresh descriptor next time (the file may have been replaced).
    ::close(fd_);
    fd_ = -1;
  }
}

std::uint64_t parse_counter(std::string_view raw) {
  std::string text = trim(raw);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    unsigned d = static_cast<unsigned>(c - '0');
    // Checked before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit of
    // 5 gives exactly the 64-bit maximum and passes; a 6 makes the whole text count as 0.
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

// The pointer leads into the vector: it holds only under the state lock and until workspaces are
// added or removed. Null when no id matches.
Workspace* State::workspace(const std::string& id) {
  for (auto& w : workspaces)
    if (w.id == id) return &w;
  return nullptr;
}

const Workspace* State::workspace(const std::string& id) const {
  return const_cast<State*>(this)->workspace(id);
}

Core Core::create(const fs::path& config_dir, std::uint16_t rpc_port) {
  files::create_dirs(config_dir);
  security::Tls tls = security::load_or_create_tls(config_dir);
  DeviceRegistry devices = DeviceRegistry::load(config_dir);
  Registry registry = Registry::load(config_dir);
  AcceptedStore accepted = AcceptedStore::load(config_dir, registry);
  std::string language = registry.preferences.language;

  auto inner = std::make_shared<Inner>();
  State& s = inner->state;
  // Must come before the moves below, because opening the projects may change both the registry
  // and the accepted settings.
  s.workspaces = open_workspaces(registry, accepted, language);
  s.events = gather_history(s.workspaces);
  s.next_event_id = restore_counter(config_dir, s.events);
  s.registry = std::move(registry);
  s.accepted = std::move(accepted);
  s.devices = std::move(devices);
  s.pairing_token = uuid_token();

  inner->config_dir = config_dir;
  // Needed before the first push_event, which writes through it unconditionally.
  inner->counter = std::make_unique<CounterFile>(config_dir / "event-counter");
  inner->host_name = host_name();
  inner->fingerprint = tls.fingerprint;
  inner->tls_config = tls.config;
  inner->rpc_port = rpc_port;
  Core core(std::move(inner));
  // Locks the state itself, hence its place outside the guarded block below.
  remove_write_leftovers(core);
  {
    auto guard = core.state();
    // Nobody can have subscribed yet; clients find these lines through the event buffer.
    for (Workspace& w : guard->workspaces) core.post_notes(guard, w);
  }
  return core;
}

fs::path Core::default_config_dir() {
  if (const char* dir = std::getenv("PELKO_CONFIG_DIR")) return fs::path(dir);
  auto base = config_base();
  if (!base) return ".pelko-config";
  fs::path fresh = *base / "pelko";
  fs::path old = *base / "brenhold";
  std::error_code missing, ec;
  (void)fs::status(fresh, missing);
  // The old folder moves only when the new path cannot be examined, so an existing new folder wins
  // and the old one stays untouched.
  if (missing && fs::is_directory(old, ec)) {
    fs::rename(old, fresh, ec);
    if (ec) {
      log::warn(kTarget, "cannot move {} to {}: {}", old.string(), fresh.string(), ec.message());
      // The settings are still in the old place, so this run works from there.
      return old;
    }
  }
  return fresh;
}

std::optional<Workspace> Core::workspace(const std::string& id) const {
  auto s = state();
  // A copy, usable after the lock is gone; changing it does not change the state.
  if (const Workspace* w = s->workspace(id)) return *w;
  return std::nullopt;
}

std::string Core::language() const { return state()->registry.preferences.language; }

// Numbering, storing and sending all happen under the caller's lock, so subscribers receive events
// in id order.
Event Core::push_event(StateGuard& s, std::optional<std::string> workspace_id,
                       EventBody body) const {
  Event e{s->next_event_id, now_ms(), std::move(workspace_id), std::move(body)};
  s->next_event_id = e.id + 1;
  // Events without a project enter no history, so this file is the only lasting trace of their
  // ids.
  inner_->counter->write(s->next_event_id);
  if (is_workspace_kind(e.body) && e.workspace_id) {
    if (const Workspace* w = s->workspace(*e.workspace_id)) {
      try {
        w->append_history(e);
      } catch (const Error& err) {
        log::warn(kTarget, "history of {}: {}", w->name, err.message());
      } catch (const std::exception& err) {
        // A history that cannot be written does not stop the event: it is still buffered and
        // broadcast.
        log::warn(kTarget, "history of {}: {}", w->name, err.what());
      }
    }
  }
  s->events.push_back(e);
  while (s->events.size() > kEventBufferSize) s->events.pop_front();
  inner_->notices.send(Notice{e});
  return e;
}

void Core::registry_changed(StateGuard& s) const {
  push_event(s, std::nullopt, event::RegistryChanged{});
}

std::vector<Event> Core::events_since(std::uint64_t after) const {
  auto s = state();
  // Finds the first id above `after`, which need not be in the buffer itself: with 5, 7 and 9
  // held, 6 gives 7 and 9, and 7 gives only 9. Events already dropped from the front are not
  // reported as missing.
  auto it = std::upper_bound(s->events.begin(), s->events.end(), after,
                             [](std::uint64_t id, const Event& e) { return id < e.id; });
  return {it, s->events.end()};
}

async::BroadcastReceiver<Notice> Core::subscribe() const { return inner_->notices.subscribe(); }

void Core::send_live(Live live) const { inner_->notices.send(Notice{std::move(live)}); }

void Core::set_status(const std::string& workspace_id, const std::string& agent_id,
                      AgentState st, std::optional<std::string> detail) const {
  AgentStatus status{st, std::move(detail)};
  {
    auto s = state();
    if (Workspace* w = s->workspace(workspace_id)) w->agent_states[agent_id] = status;
  }
  // Sent after the lock is released, and also for an unknown workspace. Live notices get no id and
  // are not buffered, so events_since cannot replay them.
  send_live(live::AgentStatusChanged{workspace_id, agent_id, std::move(status)});
}

void Core::system_message(const std::string& workspace_id, const std::string& text) const {
  auto s = state();
  system_message(s, workspace_id, text);
}

void Core::system_message(StateGuard& s, const std::string& workspace_id,
                          const std::string& text) const {
  push_event(s, workspace_id, event::ChatMessage{"system", "Pelko", text, std::nullopt, {}});
}

void Core::post_notes(StateGuard& s, Workspace& w) const {
  for (const std::string& note : w.notes)
    if (s->notes_told.emplace(w.path, note).second) system_message(s, w.id, note);
  // Cleared whether posted or skipped as already told; `notes_told` is what prevents repeats when
  // the project is opened again.
  w.notes.clear();
  for (const std::string& line : project_files::take_refusals(w.path))
    system_message(s, w.id, line);
}

void Core::post_refusals(const std::string& workspace_id, const fs::path& project) const {
  // Collected before locking, so the usual empty case never touches the state lock.
  std::vector<std::string> lines = project_files::take_refusals(project);
  if (lines.empty()) return;
  auto s = state();
  for (const std::string& line : lines) system_message(s, workspace_id, line);
}

std::string Core::agent_name(const std::string& workspace_id, const std::string& agent_id) const {
  if (auto w = workspace(workspace_id))
    if (auto a = w->agent(agent_id)) return a->name;
  return agent_id;
}

}  // namespace pelko
