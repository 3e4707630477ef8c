// Test support: a desktop of its own for the real application — an X server (Xvfb, on a
// display number it picks itself, so parallel tests never collide), a private session bus
// without service activation, and fresh HOME and XDG folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/desktop/child.hpp"
#include "support/temp.hpp"

namespace pelko::test {

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();

  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config_dir() const { return dir_.path() / "config" / "pelko"; }
  std::filesystem::path log() const { return dir_.path() / "app.log"; }
  // What a program started on this desktop needs in its environment.
  Env env() const;

  // Starts the real `pelko` with these arguments, its output in log().
  Child start_pelko(const std::vector<std::string>& args, const Env& extra = {}) const;

 private:
  TempDir dir_;
  std::string display_;
  std::string bus_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> dbus_;
};

// The processes whose environment holds `entry` ("NAME=value"); a zombie has none left.
std::vector<pid_t> processes_with(const std::string& entry);

// The pid of the window application (pelko-app) running on this configuration folder; 0 when
// there is none.
pid_t app_pid_of(const std::filesystem::path& config_dir);

// Whether a name is owned on the bus.
bool bus_name_owned(const std::string& bus, const std::string& name);

// The ids of the workspaces in a configuration folder's registry.
std::vector<std::string> registered_workspaces(const std::filesystem::path& config_dir);

}  // namespace pelko::test
