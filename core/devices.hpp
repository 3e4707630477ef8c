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

struct DeviceRegistry {
  std::filesystem::path path;
  std::vector<Device> devices;  // pairing order

  // An empty registry when "devices.json" is missing; an unreadable or invalid file fails.
  static DeviceRegistry load(const std::filesystem::path& config_dir);
  // Rewrites the whole file (pretty JSON, mode 0600).
  void save() const;
};

}  // namespace pelko
