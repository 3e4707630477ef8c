/*
 * Turns the system's interface list into the IPv4 addresses worth offering for a connection.
 * list_ipv4 copies the raw entries, then usable_hosts filters, labels and orders them;
 * reachable_hosts chains the two. The filtering reads only the list it is given, so it can run on
 * made-up addresses.
 */
#include "core/net.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace pelko::net {
namespace {

bool is_tailscale(const InterfaceAddress& a) {
  // 100.64.0.0/10, the carrier-grade NAT range tailscale hands out.
  bool in_cgnat = a.ip[0] == 100 && (a.ip[1] & 0xC0) == 0x40;
  return in_cgnat || a.interface.starts_with("tailscale");
}

bool is_offerable(const InterfaceAddress& a) {
  bool loopback = a.ip[0] == 127;
  bool link_local = a.ip[0] == 169 && a.ip[1] == 254;
  return !loopback && !link_local && !is_virtual_bridge(a.interface);
}

std::vector<InterfaceAddress> list_ipv4() {
  std::vector<InterfaceAddress> out;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (const ifaddrs* i = all; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must precede the family
    // check.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    InterfaceAddress a{i->ifa_name, {}};
    std::memcpy(a.ip.data(), &sin->sin_addr.s_addr, 4);  // network order: first byte first
    out.push_back(std::move(a));
  }
  // The entries own their copies by now, so nothing returned points into the freed list.
  freeifaddrs(all);
  return out;
}

}  // namespace

OrderedJson Host::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["ip"] = ip;
  j["interface"] = interface;
  j["tailscale"] = tailscale;
  return j;
}

bool is_virtual_bridge(std::string_view interface) {
  for (std::string_view prefix : {"docker", "br-", "lxc", "veth", "virbr", "vmnet"})
    if (interface.starts_with(prefix)) return true;
  return false;
}

std::vector<Host> usable_hosts(const std::vector<InterfaceAddress>& listed) {
  std::vector<Host> out;
  for (const auto& a : listed) {
    if (!is_offerable(a)) continue;
    out.push_back({fmt::format("{}.{}.{}.{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3]), a.interface,
                   is_tailscale(a)});
  }
  // Stability matters: the comparison ranks only by the flag, leaving hosts within a group equal.
  std::stable_sort(out.begin(), out.end(),
                   [](const Host& x, const Host& y) { return !x.tailscale && y.tailscale; });
  return out;
}

std::vector<Host> reachable_hosts() { return usable_hosts(list_ipv4()); }

}  // namespace pelko::net
