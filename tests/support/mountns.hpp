// Test support: running one test again in a mount namespace of its own, whose /run is a
// memory file system of the test's and whose /etc/resolv.conf is a link into it, as on the
// machines whose resolver keeps its file in /run. The machine's own /run is never touched.
#pragma once

#include <optional>
#include <string>

namespace pelko::test {

// True in the test's re-run inside its own mount namespace.
bool in_own_mount_namespace();

// From a test body outside: runs this test again in a child of this binary under
// `unshare --mount` (private propagation), and fails with the child's output when the child
// fails or cannot run. The caller returns afterwards.
void rerun_in_own_mount_namespace();

// In the re-run: mounts a memory file system over /run, and over /etc an overlay whose
// resolv.conf is a link to "/run/pelko-test-resolve/resolv.conf" holding `resolv_conf`.
// Returns why not when it cannot.
std::optional<std::string> make_own_run(const std::string& resolv_conf);

}  // namespace pelko::test
