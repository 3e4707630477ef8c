// Synchronisation of the skill store with the skills server. A version number means one text
// everywhere: each side gets the versions it lacks, nothing is deleted, and the current
// pointer follows the side that moved it last.
#include "core/skills_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/core.hpp"
#include "core/http_client.hpp"
#include "core/skills.hpp"

namespace pelko {

namespace asio = boost::asio;
using async::awaitable;

namespace {
constexpr std::string_view kLog = "pelko_core::skills_sync";
}  // namespace

std::string SyncReport::summary() const {
  std::vector<std::string> parts;
  if (!received.empty()) parts.push_back("reçu " + join(received, ", "));
  if (!sent.empty()) parts.push_back("envoyé " + join(sent, ", "));
  if (!conflicts.empty()) parts.push_back("conflit résolu en republiant " + join(conflicts, ", "));
  return parts.empty() ? "à jour" : join(parts, " · ");
}

namespace skills_sync {
namespace {

const Json& array_field(const json::Fields& f, std::string_view key) {
  const Json& v = f.req_value(key);
  if (!v.is_array()) fail("invalid type for field `{}`: expected an array", key);
  return v;
}

RemoteSkill read_skill(const Json& v) {
  json::Fields f(v);
  RemoteSkill skill{.id = f.req<std::string>("id"), .versions = {}, .current = {}};
  for (const Json& item : array_field(f, "versions"))
    skill.versions.push_back({json::Fields(item).req<std::uint32_t>("version")});
  if (const Json* c = f.find("current"); c && !c->is_null()) {
    json::Fields cf(*c);
    skill.current = RemoteCurrent{cf.req<std::uint32_t>("version"), cf.req<std::uint64_t>("at")};
  }
  return skill;
}

std::string normalise(std::string_view url) {
  std::string base = trim(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

[[noreturn]] void status_error(int status) {
  if (status == 401) fail("jeton refusé par le serveur");
  fail("le serveur a répondu {}", status);
}

// The exchange; a failure before the answer's head means the server was not reached.
awaitable<http_client::Response> exchange(http_client::Request request,
                                          http_client::Options options) {
  try {
    co_return co_await http_client::fetch(std::move(request), std::move(options));
  } catch (const http_client::TransportError& e) {
    if (e.answered()) throw;
    throw Error("serveur injoignable", e);
  }
}

}  // namespace

std::vector<RemoteSkill> read_list(const Json& answer) {
  json::Fields f(answer);
  std::vector<RemoteSkill> out;
  for (const Json& item : array_field(f, "skills")) out.push_back(read_skill(item));
  return out;
}

Client Client::create(const SkillsServer& server, std::chrono::milliseconds timeout) {
  std::string base = normalise(server.url);
  if (!base.starts_with("https://") && !base.starts_with("http://"))
    fail("l'adresse du serveur doit commencer par https://");
  return Client(std::move(base), trim(server.token), timeout);
}

awaitable<std::optional<Json>> Client::get(std::string path) const {
  http_client::Request request{.url = base_ + path,
                               .headers = {{"authorization", "Bearer " + token_}}};
  // Only a 200's body is read.
  http_client::Options options{
      .total_timeout = timeout_,
      .on_head = [](const http_client::Head& h) { return h.status == 200; }};
  auto answer = co_await exchange(std::move(request), std::move(options));
  if (answer.status == 404) co_return std::nullopt;
  if (answer.status != 200) status_error(answer.status);
  co_return json::parse_strict(answer.body);
}

awaitable<bool> Client::put(std::string path, Json body) const {
  http_client::Request request{
      .method = "PUT",
      .url = base_ + path,
      .headers = {{"authorization", "Bearer " + token_}, {"content-type", "application/json"}},
      .body = json::compact(body)};
  // Decided by the head alone.
  http_client::Options options{.total_timeout = timeout_,
                               .on_head = [](const http_client::Head&) { return false; }};
  auto answer = co_await exchange(std::move(request), std::move(options));
  switch (answer.status) {
    case 200:
    case 201:
      co_return true;
    case 409:
      co_return false;
    case 404:
      fail("le serveur ne connaît pas ce skill");
    default:
      status_error(answer.status);
  }
}

}  // namespace skills_sync

namespace {

using skills_sync::Client;
using skills_sync::RemoteSkill;

std::string version_path(const std::string& id, std::uint32_t version) {
  return fmt::format("/v2/skills/{}/{}", id, version);
}

// A version answer's text: "text" when it is a string, else empty.
std::string text_of(const Json& answer) {
  if (answer.is_object())
    if (auto it = answer.find("text"); it != answer.end() && it->is_string())
      return it->get<std::string>();
  return "";
}

// The store's ids, then the server's that are new, sorted by byte order; invalid ids left out.
std::vector<std::string> ids_to_sync(const SkillStore& store,
                                     const std::vector<RemoteSkill>& remote) {
  std::set<std::string> ids;
  for (auto& id : store.ids())
    if (skills::valid_id(id)) ids.insert(id);
  for (const auto& skill : remote)
    if (skills::valid_id(skill.id)) ids.insert(skill.id);
  return {ids.begin(), ids.end()};
}

bool same_text(std::string_view a, std::string_view b) { return trim(a) == trim(b); }

// One skill's run; the report grows as work is done.
struct SkillSync {
  const Client& client;
  const SkillStore& store;
  const std::string& id;
  const RemoteSkill* remote;  // the server's first entry for the id, or none
  SyncReport& report;

  bool server_lists(std::uint32_t v) const {
    return remote && std::any_of(remote->versions.begin(), remote->versions.end(),
                                 [v](const auto& r) { return r.version == v; });
  }

  awaitable<void> run() {
    std::vector<SkillVersion> local = store.versions(id);
    co_await fetch_missing(local);
    co_await send_missing(local);
    co_await pointers();
  }

  awaitable<void> fetch_missing(const std::vector<SkillVersion>& local) {
    if (!remote) co_return;
    for (const auto& theirs : remote->versions) {
      std::uint32_t v = theirs.version;
      if (std::any_of(local.begin(), local.end(), [v](const auto& l) { return l.version == v; }))
        continue;
      auto answer = co_await client.get(version_path(id, v));
      if (!answer) continue;  // listed but gone: no trace
      // A version that appeared here meanwhile keeps its own text, unmarked: the next run
      // compares it with the server's.
      if (store.import(id, v, text_of(*answer))) store.mark_on_server(id, v);
      report.received.push_back(fmt::format("{} v{}", id, v));
    }
  }

  // The server listing a number does not say that it holds our text under it: another PC may
  // have published the same number first. Only a version marked as on the server is left out.
  awaitable<void> send_missing(const std::vector<SkillVersion>& local) {
    std::vector<std::uint32_t> known = store.on_server(id);
    for (const auto& mine : local) {
      if (server_lists(mine.version) &&
          std::binary_search(known.begin(), known.end(), mine.version))
        continue;
      std::optional<std::string> text = store.read(id, mine.version);
      if (!text) continue;  // unreadable: no trace
      Json body = {{"publishedAt", mine.published_at}, {"text", *text}};
      if (co_await client.put(version_path(id, mine.version), std::move(body))) {
        store.mark_on_server(id, mine.version);
        report.sent.push_back(fmt::format("{} v{}", id, mine.version));
      } else {
        co_await refused(mine.version, *text);
      }
    }
  }

  // The server already has version v: with our text it only needed marking (a store from
  // before the marks), with another it is a conflict.
  awaitable<void> refused(std::uint32_t v, const std::string& text) {
    auto theirs = co_await client.get(version_path(id, v));
    if (theirs && same_text(text_of(*theirs), text)) {
      store.mark_on_server(id, v);
      co_return;
    }
    co_await resolve_conflict(v, text, theirs);
  }

  // Another PC stored version v with another text: v takes the server's text, ours comes back
  // under a new number. When v was not current (the user had rolled back), the new version is
  // written without moving the pointer, so that the rolled-away text does not come back into
  // force here and then, through the pointer step, on every PC.
  awaitable<void> resolve_conflict(std::uint32_t v, const std::string& text,
                                   const std::optional<Json>& theirs) {
    std::optional<CurrentVersion> pointer = store.current_at(id);
    bool was_current = pointer && pointer->version == v;
    if (theirs) {
      store.replace(id, v, text_of(*theirs));
      store.mark_on_server(id, v);
    }
    std::uint32_t n;
    if (was_current) {
      n = store.publish(id, text);
    } else {
      std::vector<SkillVersion> now = store.versions(id);
      n = now.empty() ? 1 : now.back().version + 1;
      store.replace(id, n, text);
    }
    Json body = {{"publishedAt", now_ms()}, {"text", text}};
    if (co_await client.put(version_path(id, n), std::move(body))) store.mark_on_server(id, n);
    report.conflicts.push_back(fmt::format("{} v{} → v{}", id, v, n));
  }

  awaitable<void> pointers() {
    std::optional<CurrentVersion> mine = store.current_at(id);
    std::optional<skills_sync::RemoteCurrent> theirs = remote ? remote->current : std::nullopt;
    if (!mine && !theirs) co_return;
    if (theirs && (!mine || (theirs->version != mine->version && theirs->at > mine->since))) {
      store.set_current(id, theirs->version, theirs->at);
      report.received.push_back(fmt::format("{} → v{}", id, theirs->version));
      co_return;
    }
    if (theirs && theirs->version == mine->version) co_return;  // the times are not compared
    Json body = {{"at", mine->since}, {"version", mine->version}};
    co_await client.put(fmt::format("/v2/skills/{}/current", id), std::move(body));
    if (theirs) report.sent.push_back(fmt::format("{} → v{}", id, mine->version));
  }
};

awaitable<std::optional<SyncReport>> synchronise(Core core) {
  std::optional<SkillsServer> server = core.skills_server();
  if (!server) co_return std::nullopt;
  auto held = co_await core.inner().sync_lock.lock();
  Client client = Client::create(*server);
  SkillStore store(core.skills());
  SyncReport report;
  std::optional<Json> list = co_await client.get("/v2/skills");
  if (!list) fail("le serveur n'a pas de skills partagés (jeton non configuré ?)");
  std::vector<RemoteSkill> remote = skills_sync::read_list(*list);
  for (const std::string& id : ids_to_sync(store, remote)) {
    auto entry = std::find_if(remote.begin(), remote.end(),
                              [&id](const RemoteSkill& r) { return r.id == id; });
    SkillSync one{client, store, id, entry == remote.end() ? nullptr : &*entry, report};
    co_await one.run();
  }
  co_return report;
}

awaitable<void> synchronise_logged(Core core) {
  try {
    std::optional<SyncReport> report = co_await synchronise(core);
    if (report) log::info(kLog, "skills sync: {}", report->summary());
  } catch (const std::exception& e) {
    log::warn(kLog, "skills sync: {}", display(e));
  }
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> watch(Core core, std::chrono::milliseconds first, std::chrono::milliseconds every) {
  co_await sleep_for(first);
  for (;;) {
    co_await synchronise_logged(core);
    co_await sleep_for(every);
  }
}

awaitable<void> sync_later(Core core, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  co_await synchronise_logged(core);
}

awaitable<void> start_sync_later(Core core, std::chrono::milliseconds delay) {
  auto task = sync_later(std::move(core), delay);
  asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
}

}  // namespace

// Each entry point hands a copy of the handle to its coroutine at once, so the caller's
// handle need not outlive the task.
awaitable<std::optional<SyncReport>> Core::sync_skills() const { return synchronise(*this); }

awaitable<void> Core::sync_skills_logged() const { return synchronise_logged(*this); }

awaitable<void> Core::watch_skills(std::chrono::milliseconds first,
                                   std::chrono::milliseconds every) const {
  return watch(*this, first, every);
}

awaitable<void> Core::sync_skills_soon(std::chrono::milliseconds delay) const {
  return start_sync_later(*this, delay);
}

}  // namespace pelko
