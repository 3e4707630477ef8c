/*
 * Pins down which interface addresses are offered as hosts. A hand-written listing goes through
 * usable_hosts, where filtering and order are compared exactly; reachable_hosts depends on the
 * machine, so its result is checked only for properties that hold on any listing, even an empty
 * one.
 */
#include "core/net.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"

using namespace pelko;
using net::Host;
using net::InterfaceAddress;

TEST(Net, VirtualBridgesByNamePrefix) {
  for (const char* name : {"docker0", "br-1a2b", "lxcbr0", "veth0", "virbr0", "vmnet8"})
    EXPECT_TRUE(net::is_virtual_bridge(name)) << name;
  // Near misses: br0 lacks the dash of br-1a2b, and Docker0 shows that case counts.
  for (const char* name : {"eth0", "wlan0", "Docker0", "br0", "tailscale0", "enp3s0"})
    EXPECT_FALSE(net::is_virtual_bridge(name)) << name;
}

TEST(Net, KeepsOfferableAddressesWithTailscaleLast) {
  std::vector<InterfaceAddress> listed = {
      {"lo", {127, 0, 0, 1}},
      {"tailscale0", {100, 100, 1, 2}},
      {"eth0", {192, 168, 1, 20}},
      {"eth0", {127, 5, 6, 7}},
      {"eth1", {169, 254, 3, 4}},
      {"docker0", {172, 17, 0, 1}},
      {"br-1a2b", {172, 18, 0, 1}},
      {"veth0", {10, 1, 0, 1}},
      {"virbr0", {192, 168, 122, 1}},
      {"vmnet8", {192, 168, 200, 1}},
      {"lxcbr0", {10, 0, 3, 1}},
      {"eth2", {100, 128, 0, 1}},         // outside 100.64.0.0/10
      {"tailscale1", {100, 128, 0, 2}},  // by its interface's name
      {"wlan0", {10, 0, 0, 5}},
      {"wg0", {100, 127, 255, 255}},  // top of 100.64.0.0/10
  };
  std::vector<Host> expected = {
      {"192.168.1.20", "eth0", false},
      {"100.128.0.1", "eth2", false},
      {"10.0.0.5", "wlan0", false},
      {"100.100.1.2", "tailscale0", true},
      {"100.128.0.2", "tailscale1", true},
      {"100.127.255.255", "wg0", true},
  };
  EXPECT_EQ(net::usable_hosts(listed), expected);
}

TEST(Net, HostJsonKeyOrder) {
  EXPECT_EQ(json::compact(Host{"10.0.0.5", "wlan0", false}.to_json()),
            R"({"ip":"10.0.0.5","interface":"wlan0","tailscale":false})");
}

TEST(Net, MachineListingOffersNoLoopback) {
  auto hosts = net::reachable_hosts();
  bool seen_tailscale = false;
  for (const Host& h : hosts) {
    EXPECT_FALSE(h.ip.starts_with("127.")) << h.ip;
    EXPECT_FALSE(seen_tailscale && !h.tailscale) << "tailscale address before " << h.ip;
    // The flag stays set, so one ordinary address after a tailscale one fails.
    seen_tailscale = seen_tailscale || h.tailscale;
  }
}
