/*
 * Keeps paired devices in a list that is saved as a whole, and cuts off live sessions when a
 * device is revoked. A login is checked by hashing the offered token and comparing it with the
 * stored digest. The registry and the sessions do not know each other: dropping a device for good
 * takes remove, save and DeviceSessions::revoke. Only the session side has locks.
 */
#include "core/devices.hpp"

#include <algorithm>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/ids.hpp"
#include "core/security.hpp"

namespace pelko {

OrderedJson Device::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["name"] = name;
  j["tokenHash"] = token_hash;
  j["pairedAt"] = paired_at;
  return j;
}

Device Device::from_json(const Json& v) {
  json::Fields f(v);
  // The values fill Device by position. The first three are all strings, so a changed field order
  // would still compile and mix them up.
  return {f.req<std::string>("id"), f.req<std::string>("name"), f.req<std::string>("tokenHash"),
          f.req<std::uint64_t>("pairedAt")};
}

DeviceRegistry DeviceRegistry::load(const std::filesystem::path& config_dir) {
  DeviceRegistry r{config_dir / "devices.json", {}};
  if (!files::present(r.path)) return r;
  Json v = json::parse_strict(files::read(r.path));
  if (!v.is_array()) fail("invalid type: expected an array of devices");
  for (const Json& item : v) r.devices.push_back(Device::from_json(item));
  return r;
}

void DeviceRegistry::save() const {
  OrderedJson list = OrderedJson::array();
  for (const Device& d : devices) list.push_back(d.to_json());
  // Owner only, set on the temporary file: the list never exists with wider rights. A
  // pairing that cannot save tells its client why.
  with_whole_message([&] { files::write_atomic(path, json::pretty(list), 0600); });
}

NewDevice DeviceRegistry::add(const std::string& name, std::uint64_t paired_at) {
  std::string token = uuid_token();
  Device device{uuid_v4(), name, security::hash(token), paired_at};
  // Goes in before the save, which writes the whole vector; being last, it is what pop_back
  // removes on failure.
  devices.push_back(device);
  try {
    save();
  } catch (...) {
    devices.pop_back();
    throw;
  }
  return {std::move(device), std::move(token)};
}

// The result points into `devices`, so a later add or remove can leave it dangling.
const Device* DeviceRegistry::verify(const std::string& id, const std::string& token) const {
  std::string digest = security::hash(token);
  for (const Device& d : devices)
    if (d.id == id && d.token_hash == digest) return &d;
  return nullptr;
}

void DeviceRegistry::remove(const std::string& id) {
  std::erase_if(devices, [&](const Device& d) { return d.id == id; });
}

void DeviceSessions::Pass::hold(async::TaskHandle forwarder) {
  std::lock_guard lock(mutex_);
  // The revocation may come before the forwarder. Both methods take the mutex, so either the flag
  // is seen here or revoke finds the stored handle.
  if (revoked()) forwarder.abort();
  forwarder_ = std::move(forwarder);
}

void DeviceSessions::Pass::revoke() {
  std::lock_guard lock(mutex_);
  revoked_ = true;
  if (forwarder_) forwarder_->abort();
}

void DeviceSessions::enter(const std::string& device_id, const std::shared_ptr<Pass>& pass) {
  std::lock_guard lock(mutex_);
  // Passes of ended sessions go as new ones come, so the map follows the live sessions.
  std::erase_if(passes_, [&](const auto& entry) {
    // Dropping the pass's own entry keeps it under one device; otherwise revoking its former
    // device would stop it too.
    auto held = entry.second.lock();
    return !held || held == pass;
  });
  passes_.emplace(device_id, pass);
}

void DeviceSessions::revoke(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  // One device may have several sessions. Each pass's mutex is taken inside this one, so Pass code
  // must not call back into DeviceSessions.
  auto [first, last] = passes_.equal_range(device_id);
  for (auto it = first; it != last; ++it)
    if (auto pass = it->second.lock()) pass->revoke();
  passes_.erase(first, last);
}

}  // namespace pelko
