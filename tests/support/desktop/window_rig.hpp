// Test support: the real `pelko` window with its whole web interface on a desktop of its own,
// driven as a user drives it, with the scripted stand-ins of the agent CLI and of bubblewrap.
// The configuration folder starts with the local model switched off, so that nothing is
// fetched.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop/session.hpp"
#include "support/desktop/sni_watcher.hpp"
#include "support/desktop/webdriver.hpp"
#include "support/stand_ins.hpp"

namespace pelko::test {

// A configuration folder's first registry: the default account, French, the local model off.
nlohmann::json fresh_registry();

class WindowRig {
 public:
  explicit WindowRig(const ClaudeScript& script = {});
  ~WindowRig();

  const DesktopSession& desktop() const { return desktop_; }
  FakeClaude& claude() { return claude_; }
  const FakeBwrap& bwrap() const { return bwrap_; }
  // The Pelko server (relay and skills) of this PC, stored before the window starts.
  void set_server(const std::string& url, const std::string& token);
  // A folder under the rig's temporary root, created.
  std::filesystem::path folder(const std::string& name) const;

  // Starts the window under the driver (after `extra` joins the environment), and waits until
  // its page has reached this PC.
  void start(const std::vector<std::string>& args = {}, const Env& extra = {});
  // Ends the window and starts it again on the same folders.
  void restart();
  WebDriver& driver() { return *driver_; }

  // A script run in the page (a function body; `arguments` holds `args`).
  nlohmann::json page(const std::string& script,
                      const nlohmann::json& args = nlohmann::json::array());
  // Whether the page expression `condition` comes to hold (polled, with a generous limit).
  bool until(const std::string& condition, const nlohmann::json& args = nlohmann::json::array());
  // A window command invoked from the page: its result, or {"rejected": text}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  // Answers the open folder dialog titled `title` with `folder`, typed as a person would.
  void choose_folder(const std::string& title, const std::filesystem::path& folder);

  // Everything the application and the driver printed, and the driver's last refusal of a
  // page script (such as the text of an alert box the page opened).
  std::string log() const;

 private:
  void run_xdotool(const std::vector<std::string>& args) const;

  DesktopSession desktop_;
#ifdef PELKO_SANITIZE
  // Without a tray host the tray library (not instrumented) falls back to a status icon whose
  // search of GTK's icon path reads past the end of the array, which kills the application
  // under the sanitizers' allocator. A host keeps it off that path.
  StatusNotifierWatcher tray_host_{desktop_.bus()};
#endif
  FakeClaude claude_;
  FakeBwrap bwrap_;
  std::vector<std::string> args_;
  Env extra_;
  std::unique_ptr<WebDriver> driver_;
  std::string last_error_;
};

}  // namespace pelko::test
