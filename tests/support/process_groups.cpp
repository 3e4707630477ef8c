#include "support/process_groups.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace pelko::test {

namespace {

// Lines "+GROUP" list a group, "-GROUP" drop it; at the end of its input (this process gone,
// however it went) the shell kills the groups still listed. A last line cut short is not
// trusted: a cut number could name someone else's group.
constexpr const char* kWatcher = R"(groups=' '
while read -r line; do
  g=${line#?}
  case $g in ''|*[!0-9]*) continue ;; esac
  case $line in
    +*) groups="$groups$g " ;;
    -*) case $groups in *" $g "*) groups="${groups%% $g *} ${groups#* $g }" ;; esac ;;
  esac
done
for g in $groups; do kill -KILL -$g 2>/dev/null; done
)";

std::mutex mutex;
// The process whose watcher `watcher` reaches: a fork of it needs a watcher of its own.
pid_t owner = 0;
int watcher = -1;

// The watcher's socket, read on its standard input; its output goes nowhere, so that it never
// holds the pipes a test runner waits on, and it holds no other descriptor of ours.
int start_watcher() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // A group of its own: a signal to the test's group (Ctrl-C, a runner's kill) spares it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Builtins only: it needs no environment, and carries none of a test's markers.
  const char* argv[] = {"sh", "-c", kWatcher, nullptr};
  const char* env[] = {nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv),
                         const_cast<char**>(env));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    throw std::runtime_error(std::string("cannot start the watcher of started processes: ") +
                             std::strerror(rc));
  }
  return ends[0];
}

// A watcher that died before us cannot be helped: the send fails without a signal and the
// group is left to the test's own destructors.
void tell(const std::string& line) {
  ::send(watcher, line.data(), line.size(), MSG_NOSIGNAL);
}

}  // namespace

void end_with_this_process(pid_t group) {
  std::lock_guard lock(mutex);
  if (owner != ::getpid()) {
    if (watcher >= 0) ::close(watcher);  // the parent's, inherited through a fork
    watcher = -1;
    watcher = start_watcher();
    owner = ::getpid();
  }
  tell("+" + std::to_string(group) + "\n");
}

void group_ended(pid_t group) {
  std::lock_guard lock(mutex);
  if (owner == ::getpid()) tell("-" + std::to_string(group) + "\n");
}

}  // namespace pelko::test
