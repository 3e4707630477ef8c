// The PC's reachable network addresses, as the pairing link and the desktop window show
// them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace pelko::net {

struct Host {
  std::string ip;  // dotted IPv4
  std::string interface;
  bool tailscale = false;

  bool operator==(const Host&) const = default;
  // Keys "ip", "interface", "tailscale", in that order.
  OrderedJson to_json() const;
};

// One IPv4 address of an interface, as the system lists them.
struct InterfaceAddress {
  std::string interface;
  std::array<std::uint8_t, 4> ip;
};

// Docker, LXC, libvirt and VMware bridges and veth pairs: never reachable from a phone.
bool is_virtual_bridge(std::string_view interface);

// The offerable addresses among `listed` (no loopback, link-local or virtual bridge), the
// tailscale ones after the others, each group in listing order.
std::vector<Host> usable_hosts(const std::vector<InterfaceAddress>& listed);

// usable_hosts of the machine's interfaces; empty when they cannot be listed.
std::vector<Host> reachable_hosts();

}  // namespace pelko::net
