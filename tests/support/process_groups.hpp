// Test support: the process groups a test starts (an X server, a bus, a driver and the app it
// runs, a fake server) end with the test process however that process ends: a crash, exit()
// with fixtures still alive, a fatal signal or a kill from outside. Destructors cannot be
// counted on there, so a watcher of its own (a shell, in a group of its own) holds one end of a
// socket whose other end only this process holds; when the socket closes, it kills the groups
// still listed.
#pragma once

#include <sys/types.h>

namespace pelko::test {

// Lists `group` (a process group id, that of a child started as its group's leader) with this
// process's watcher, started on first use. Throws when the watcher cannot be started.
void end_with_this_process(pid_t group);

// The group's leader has been reaped and its id may be reused: the watcher lets it be.
void group_ended(pid_t group);

}  // namespace pelko::test
