#include "support/netns.hpp"

#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace pelko::test {

namespace {

// Set on the re-executed process, so that a namespace that still is not isolated is reported
// rather than re-entered forever.
constexpr const char* kMarker = "PELKO_TEST_NETNS";

std::optional<std::string> missing_reason;

// Interface names of this process's network namespace (/proc/self/net follows the namespace,
// /sys/class/net follows whoever mounted sysfs).
std::vector<std::string> interfaces() {
  std::ifstream dev("/proc/self/net/dev");
  std::vector<std::string> names;
  std::string line;
  for (int header = 0; header < 2 && std::getline(dev, line); ++header) {
  }
  while (std::getline(dev, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto first = line.find_first_not_of(' ');
    names.push_back(line.substr(first, colon - first));
  }
  return names;
}

bool loopback_is_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
  ::close(fd);
  return up;
}

// `unshare` with its options, then a shell that brings loopback up and runs `tail` (a shell
// text whose $0 and $@ follow).
std::vector<std::string> unshare_command(const std::string& tail) {
  std::vector<std::string> args{"unshare", "--net"};
  if (::geteuid() != 0) args.push_back("--map-root-user");
  args.insert(args.end(),
              {"--", "/bin/sh", "-c", "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up" + tail});
  return args;
}

std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// A dry run of the namespace (unshare and ip both work here), so that a machine without them
// leaves this process running, not isolated, instead of dying in the re-execution.
bool namespace_can_be_made() {
  auto args = unshare_command("");
  auto argv = c_args(args);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool network_is_isolated() {
  auto names = interfaces();
  return names.size() == 1 && names.front() == "lo" && loopback_is_up();
}

std::optional<std::string> network_isolation_missing() {
  if (network_is_isolated()) return std::nullopt;
  return missing_reason.value_or("not in a loopback-only network namespace (call isolate_network)");
}

void isolate_network(int argc, char** argv) {
  if (network_is_isolated()) return;
  if (std::getenv(kMarker) != nullptr) {
    missing_reason = "re-executed under `unshare --net`, yet other interfaces than loopback remain";
    return;
  }
  if (!namespace_can_be_made()) {
    missing_reason = "no loopback-only network namespace can be made here (`unshare --net` failed)";
    return;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    missing_reason = "cannot find this test binary to re-execute it: " + ec.message();
    return;
  }
  auto args = unshare_command(" && exec \"$0\" \"$@\"");
  args.push_back(self.string());
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ::setenv(kMarker, "1", 1);
  auto exec_argv = c_args(args);
  ::execvp(exec_argv[0], exec_argv.data());
  ::unsetenv(kMarker);
  missing_reason = std::string("cannot run unshare: ") + std::strerror(errno);
}

}  // namespace pelko::test
