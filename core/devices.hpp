// The paired devices: the list kept in "devices.json" of the configuration folder, with
// only a digest of each device token.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/json.hpp"

namespace pelko {

struct Device {
  std::string id;               // random version-4 UUID, hyphenated
  std::string name;             // as the device sent it
  std::string token_hash;       // security::hash of the device token
  std::uint64_t paired_at = 0;  // ms since the Unix epoch

  bool operator==(const Device&) const = default;
  // Keys "id", "name", "tokenHash", "pairedAt", in that order.
  OrderedJson to_json() const;
  // Strict: all four keys, none twice; other keys ignored.
  static Device from_json(const Json& v);
};

// A device just added, with its token: the only time the token exists in clear.
struct NewDevice {
  Device device;
  std::string token;  // 64 lower-case hexadecimal digits
};

struct DeviceRegistry {
  std::filesystem::path path;
  std::vector<Device> devices;  // pairing order

  // An empty registry when "devices.json" does not exist; a file that cannot be looked at,
  // read or parsed fails (a passing fault must not make the paired devices vanish).
  static DeviceRegistry load(const std::filesystem::path& config_dir);
  // Rewrites the whole file (pretty JSON, mode 0600).
  void save() const;
  // Appends a device with a fresh id and token and saves. When the save fails the device is
  // taken out again and the error thrown: its token is lost, so it could never log in.
  NewDevice add(const std::string& name, std::uint64_t paired_at);
  // The first device with this id whose digest matches the token, byte for byte.
  const Device* verify(const std::string& id, const std::string& token) const;
  // Every device with this id leaves the list; the caller saves.
  void remove(const std::string& id);
};

// The live sessions that act as paired devices, so that revoking a device reaches every one
// of them at once, also a session that only listens: each holds a pass for its device, and
// the revocation marks the passes and stops the forwarders they hold.
class DeviceSessions {
 public:
  class Pass {
   public:
    bool revoked() const { return revoked_.load(); }
    // The session's notice forwarder, stopped with the device (at once when it is already
    // revoked).
    void hold(async::TaskHandle forwarder);

   private:
    friend class DeviceSessions;
    void revoke();

    std::atomic<bool> revoked_{false};
    std::mutex mutex_;
    std::optional<async::TaskHandle> forwarder_;
  };

  // `pass` now stands for a session that acts as the device, in place of any device it stood
  // for before; it lapses when the session lets it go.
  void enter(const std::string& device_id, const std::shared_ptr<Pass>& pass);
  // Marks every live pass of the device and stops their forwarders.
  void revoke(const std::string& device_id);

 private:
  std::mutex mutex_;
  std::unordered_multimap<std::string, std::weak_ptr<Pass>> passes_;
};

}  // namespace pelko
