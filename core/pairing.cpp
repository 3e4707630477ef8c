// Pairing, login and revocation of devices: the core's side of "auth.pair", "auth.login"
// and the window's revocation. Each runs whole under the state lock, so two pairings with
// one token cannot both succeed.
#include <openssl/crypto.h>

#include "core/base/ids.hpp"
#include "core/base/time.hpp"
#include "core/core.hpp"

namespace pelko {

namespace {

// Lengths first, then every byte, in a time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<NewDevice> Core::pair(const std::string& token,
                                    const std::string& device_name) const {
  auto s = state();
  if (!same_secret(token, s->pairing_token)) return std::nullopt;
  NewDevice added = s->devices.add(device_name, now_ms());
  s->pairing_token = uuid_token();
  push_event(s, std::nullopt, event::DevicePaired{added.device.id, device_name});
  return added;
}

std::optional<Device> Core::login(const std::string& device_id,
                                  const std::string& device_token) const {
  auto s = state();
  if (const Device* d = s->devices.verify(device_id, device_token)) return *d;
  return std::nullopt;
}

bool Core::revoke_device(const std::string& device_id) const {
  auto s = state();
  std::size_t before = s->devices.devices.size();
  s->devices.remove(device_id);
  // Gone from the list held in memory, so gone from its live sessions too, whatever the save.
  inner().device_sessions.revoke(device_id);
  s->devices.save();
  return s->devices.devices.size() != before;
}

bool Core::device_listed(const std::string& device_id) const {
  auto s = state();
  for (const Device& d : s->devices.devices)
    if (d.id == device_id) return true;
  return false;
}

}  // namespace pelko
