/*
 * Builds a throwaway desktop under one temporary folder and answers questions about what runs on
 * it. The constructor starts an X server and then a message bus, and each reports readiness by
 * writing a line to a pipe. Their addresses reach other programs only through env(), which
 * start_pelko() extends for the application. The free functions keep no state: they look at /proc,
 * the bus or the registry file anew on each call, so they can be polled.
 */
#include "support/desktop/session.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace pelko::test {

namespace fs = std::filesystem;

namespace {

// One line from `fd`, which the child writes once it is ready.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Starts `argv` with fd 3 as the write end of a pipe, returns the first line written to it.
std::string start_reporting(std::unique_ptr<Child>& child, std::vector<std::string> argv,
                            const fs::path& log) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The parent's copy of the write end is closed right after this. With it open, a child that died
  // without reporting would never produce an end of file, and read_line would block.
  child = std::make_unique<Child>(argv, Env{}, log, fds[1]);
  ::close(fds[1]);
  std::string line = read_line(fds[0]);
  ::close(fds[0]);
  // An empty line means that the child closed the pipe without reporting, so its log goes into the
  // error.
  if (line.empty()) throw std::runtime_error(argv[0] + " did not start: " + read_text(log));
  return line;
}

// Xvfb picks a free display by itself only among the sockets of its network namespace, and
// each test has its own: the numbers are tried here, the server's lock file deciding.
std::string start_display(std::unique_ptr<Child>& xvfb, const fs::path& log) {
  // Starting from the process id spreads parallel tests over the numbers: pid 1234 gives 100 + 234
  // = 334 and tries 334 to 433.
  int first = 100 + static_cast<int>(::getpid() % 500);
  for (int n = first; n < first + 100; ++n) {
    try {
      std::string display = ":" + std::to_string(n);
      // The number is already known, so the reported line is dropped; its arrival is what shows
      // that the server is up.
      start_reporting(xvfb, {"Xvfb", display, "-displayfd", "3", "-screen", "0", "1600x1000x24",
                             "-nolisten", "tcp", "-noreset"},
                      log);
      return display;
    } catch (const std::exception&) {
      xvfb.reset();  // that number was taken
    }
  }
  throw std::runtime_error("Xvfb did not start: " + read_text(log));
}

// No service folder is listed, so the daemon has nothing to activate, and the policy lets a client
// own whatever name it asks for. The constructor fills in @DIR@.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

DesktopSession::DesktopSession() {
  for (const char* sub : {"config", "data", "cache", "runtime", "bus"})
    fs::create_directories(dir_.path() / sub);
  // The XDG rules want a runtime folder that its owner alone can enter.
  fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
  display_ = start_display(xvfb_, dir_.path() / "xvfb.log");
  std::string config = kBusConfig;
  // 5 is the length of "@DIR@", which must stay in the template, since a failed find would make
  // replace throw.
  config.replace(config.find("@DIR@"), 5, (dir_.path() / "bus").string());
  write_text(dir_.path() / "bus.conf", config);
  bus_ = start_reporting(dbus_,
                         {"dbus-daemon", "--nofork", "--print-address=3",
                          "--config-file=" + (dir_.path() / "bus.conf").string()},
                         dir_.path() / "dbus.log");
}

// Members go in reverse order of declaration, so both Child objects are destroyed before dir_, the
// folder that holds their logs and the bus socket.
DesktopSession::~DesktopSession() = default;

Env DesktopSession::env() const {
  const fs::path& d = dir_.path();
  return {
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_},
      {"WAYLAND_DISPLAY", ""},
      {"HOME", d.string()},
      {"XDG_CONFIG_HOME", (d / "config").string()},
      {"XDG_DATA_HOME", (d / "data").string()},
      {"XDG_CACHE_HOME", (d / "cache").string()},
      {"XDG_RUNTIME_DIR", (d / "runtime").string()},
      {"PELKO_CONFIG_DIR", config_dir().string()},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_USE_PORTAL", ""},
  };
}

Child DesktopSession::start_pelko(const std::vector<std::string>& args, const Env& extra) const {
  std::vector<std::string> argv{PELKO_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  Env env = this->env();
  // A name present in both lists stays in twice, with the entry from `extra` later.
  env.insert(env.end(), extra.begin(), extra.end());
  return Child(argv, env, log());
}

std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ;
    try {
      environ = read_text(e.path() / "environ");
    } catch (const std::exception&) {
      continue;  // gone meanwhile, or not ours to read
    }
    // The kernel separates the entries with NUL bytes. Matching the NULs on both sides finds whole
    // entries only, so "A=1" is not found in "BA=1" or "A=12"; the NUL put in front lets the first
    // entry match too.
    if (('\0' + environ).find('\0' + entry + '\0') != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

pid_t app_pid_of(const fs::path& config_dir) {
  for (pid_t pid : processes_with("PELKO_CONFIG_DIR=" + config_dir.string())) {
    std::error_code ec;
    // Child processes inherit the environment, so the variable alone would also match helpers; the
    // executable's name decides. A process that ended meanwhile sets `ec` and is passed over.
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename() == "pelko-app") return pid;
  }
  return 0;
}

bool bus_name_owned(const std::string& bus, const std::string& name) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // A bus that cannot be reached counts as the name not being owned, as does a failed call below.
  if (!c) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  bool owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(c);
  return owned;
}

std::vector<std::string> registered_workspaces(const fs::path& config_dir) {
  std::vector<std::string> ids;
  // Before the registry is first written the list is simply empty, which lets a caller poll for a
  // workspace.
  if (!fs::exists(config_dir / "registry.json")) return ids;
  auto registry = nlohmann::json::parse(read_text(config_dir / "registry.json"));
  for (const auto& w : registry.value("workspaces", nlohmann::json::array()))
    ids.push_back(w.value("id", ""));
  return ids;
}

}  // namespace pelko::test
