// pelko: the tool guard of the agents, and the launcher of the window application.
// Every tool call of every agent starts this executable, so it links nothing but the guard;
// the window application is its sibling `pelko-app`, which links GTK and WebKit.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/agents_guard.hpp"

namespace {

// The executable's own folder, from /proc/self/exe.
std::string own_folder() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = pelko::agents::run_guard_if_requested(argc, argv)) return *code;
  std::string app = own_folder() + "pelko-app";
  argv[0] = app.data();
  ::execv(app.c_str(), argv);
  std::fprintf(stderr, "erreur au lancement de Pelko: %s : %s\n", app.c_str(), std::strerror(errno));
  return 101;
}
