// Test support: running a test binary on a network that has only loopback, so that what it
// starts (the real agent CLI, fake servers, guard processes) can reach nothing else.
#pragma once

#include <optional>
#include <string>

namespace pelko::test {

// Call first in a test binary's own `main`, before any thread exists. Unless this process
// already sits in a network namespace whose only interface is loopback, re-executes the
// binary with the same arguments under `unshare -n` (with the user mapped to root when it is
// not root) after bringing loopback up, and does not return. When no such namespace can be
// made here, it returns and `network_isolation_missing` says why.
void isolate_network(int argc, char** argv);

// True when this process's only network interface is loopback, and loopback is up.
bool network_is_isolated();

// Why this process is not isolated, or nullopt when it is. Tests that run outside programs
// which might reach the network skip with this reason.
std::optional<std::string> network_isolation_missing();

}  // namespace pelko::test
