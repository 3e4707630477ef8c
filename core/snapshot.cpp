/*
 * Builds the JSON view of the application's state, the list of waiting approvals and the pairing
 * URI. Directory holds the part that both outputs share; Snapshot wraps it with port, fingerprint,
 * hosts, pairing URI, devices and local model. Slow inputs are gathered first, then state() is
 * taken once and passed to the `_locked` helpers, so the values read from it agree with each
 * other. The approvals have their own mutex, taken while the state is held.
 */
#include "core/snapshot.hpp"

#include "core/base/text.hpp"
#include "core/core.hpp"

namespace pelko {
namespace {

template <class T>
OrderedJson array_of(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector come out as [] rather than null; map_of
  // does the same with {}.
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

template <class T, class F>
OrderedJson map_of(const std::map<std::string, T>& items, F write) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, value] : items) out[key] = write(value);
  return out;
}

// The server name is left to the callers because keys keep insertion order, and a snapshot puts
// port, hosts and others between it and these members.
void write_directory_members(OrderedJson& j, const Directory& d) {
  j["preferences"] = to_json(d.preferences);
  j["accounts"] = OrderedJson::array();
  for (const auto& a : d.accounts) j["accounts"].push_back(to_json(a));
  j["workspaces"] = array_of(d.workspaces);
  j["limits"] = map_of(d.limits, [](const std::vector<RateLimit>& l) { return array_of(l); });
  j["identities"] = map_of(d.identities, [](const Identity& i) { return i.to_json(); });
  j["approvals"] = array_of(d.approvals);
  j["sandbox"] = d.sandbox.to_json();
}

}  // namespace

OrderedJson Directory::to_json() const {
  OrderedJson j;
  j["serverName"] = server_name;
  write_directory_members(j, *this);
  return j;
}

OrderedJson Snapshot::to_json() const {
  OrderedJson j;
  j["version"] = kAppVersion;
  j["serverName"] = directory.server_name;
  j["port"] = port;
  j["fingerprint"] = fingerprint;
  j["hosts"] = array_of(hosts);
  j["pairingUri"] = pairing_uri;
  write_directory_members(j, directory);
  j["devices"] = array_of(devices);
  j["skillsServer"] = skills_server ? OrderedJson(*skills_server) : OrderedJson(nullptr);
  j["localModel"] = local_model.to_json();
  j["localModelId"] = local_model_id;
  return j;
}

std::vector<Approval> Core::pending_approvals() const {
  std::vector<Approval> out;
  {
    // Held only for the copy; the sort works on our own vector. Code holding this mutex must not
    // ask for the state, since directory_locked takes them in the opposite order.
    std::lock_guard lock(inner_->approvals_mutex);
    for (const auto& [id, pending] : inner_->approvals) out.push_back(pending.approval);
  }
  // Oldest first; approvals with equal times keep the order of the container.
  std::stable_sort(out.begin(), out.end(), [](const Approval& a, const Approval& b) {
    return a.created_at < b.created_at;
  });
  return out;
}

std::string Core::pairing_uri_locked(const State& s, const std::vector<net::Host>& hosts) const {
  std::string host_list;
  for (const auto& h : hosts) {
    // Two hosts a and b on port 7000 give "a:7000,b:7000"; no hosts leaves the parameter empty.
    if (!host_list.empty()) host_list += ',';
    host_list += h.ip + ':' + std::to_string(inner_->rpc_port.load());
  }
  std::string relay;
  const auto& reg = s.registry;
  // The relay part needs both the server and a PC id; with either absent the URI simply ends after
  // the pairing token.
  if (reg.skills_server && reg.pc_id) {
    // Same trimming as the skills client applies: " x// " becomes "x".
    std::string url = trim(reg.skills_server->url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    relay = "&relay=" + encode(url) + "&pc=" + encode(*reg.pc_id) +
            "&rt=" + encode(reg.skills_server->token);
  }
  std::string name = reg.preferences.pc_name.value_or(inner_->host_name);
  return "pelko://pair?v=1&name=" + encode(name) + "&hosts=" + host_list +
         "&fp=" + inner_->fingerprint + "&token=" + s.pairing_token + relay;
}

std::string Core::pairing_uri() const {
  auto hosts = net::reachable_hosts();
  auto s = state();
  return pairing_uri_locked(*s, hosts);
}

Directory Core::directory_locked(const State& s, SandboxSupport sandbox) const {
  Directory d;
  d.server_name = s.registry.preferences.pc_name.value_or(inner_->host_name);
  d.preferences = s.registry.preferences;
  d.accounts = s.registry.accounts;
  d.workspaces = s.workspaces;
  d.limits = s.limits;
  d.identities = s.identities;
  d.approvals = pending_approvals();
  d.sandbox = std::move(sandbox);
  return d;
}

Directory Core::directory() const {
  // The probe may run bubblewrap: never under the state lock.
  SandboxSupport sandbox = sandbox::support();
  auto s = state();
  return directory_locked(*s, std::move(sandbox));
}

Snapshot Core::snapshot() const {
  SandboxSupport sandbox = sandbox::support();
  std::vector<net::Host> hosts = net::reachable_hosts();
  auto s = state();
  Snapshot snap;
  snap.directory = directory_locked(*s, std::move(sandbox));
  snap.port = inner_->rpc_port.load();
  snap.fingerprint = inner_->fingerprint;
  snap.hosts = hosts;
  snap.pairing_uri = pairing_uri_locked(*s, hosts);
  snap.devices = s->devices.devices;
  // Only the address goes into the snapshot, not the server's token.
  if (s->registry.skills_server) snap.skills_server = s->registry.skills_server->url;
  snap.local_model = inner_->local.current_status();
  snap.local_model_id = s->registry.preferences.local_model;
  return snap;
}

}  // namespace pelko
