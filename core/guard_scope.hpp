// What agents and checks cannot reach beyond their sandbox although they share the desktop's
// network namespace: its abstract Unix sockets (the X server, session buses) and, where the
// kernel can say so, its processes' signals. The guard executable applies the scope inside
// bubblewrap, just before it becomes the program; this module also decides which scope this
// kernel allows and builds the command line that asks for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::scope {

enum class Kind {
  // A Landlock domain scoped to itself: no abstract socket made outside it can be reached,
  // no process outside it signalled (Landlock ABI 6, Linux 6.12).
  Landlock,
  // Older kernels: a seccomp filter that refuses every new AF_UNIX socket (socketpair stays
  // allowed); bubblewrap's own process namespace already keeps signals inside.
  Filter,
};

// The Landlock ABI of this kernel; 0 when Landlock is absent or turned off.
int landlock_abi();

// The scope of this run's agents and checks: Landlock where the kernel scopes, else the
// filter; PELKO_SCOPE_FALLBACK=1 forces the filter. The kernel is asked once per process.
Kind current();

// "landlock" or "filter", as the launcher reads it.
std::string_view name(Kind kind);
std::optional<Kind> parse(std::string_view name);

// The chat line that tells the user what agents cannot do under this scope (French).
std::string_view limits(Kind kind);

struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// How a process of the sandbox is started. Without a sandbox, `argv` itself. With one,
// "bwrap", the sandbox's arguments, "--", the guard executable, "--pelko-scope", the kind,
// "--" and `argv`. Throws when the guard executable cannot be found.
Command command(const std::optional<std::vector<std::string>>& sandbox, std::vector<std::string> argv,
                Kind kind = current());

// The launcher: `argv` is what follows "--pelko-scope", a kind, "--" and the program with its
// arguments. Applies the scope (no new privileges first), then execs the program. Returns only
// on failure, with the exit code, having said why on standard error: a program is never run
// without the scope it was given.
int launch(int argc, char** argv);

}  // namespace pelko::scope
