// The paired devices: the list kept in "devices.json" of the configuration folder, with
// only a digest of each device token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace pelko
