// Test support: WebKitWebDriver driving the real application's view over loopback, the
// application started by the driver with the given arguments.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop/session.hpp"

namespace pelko::test {

class WebDriver {
 public:
  // Starts the driver on this desktop (the application it starts inherits the desktop's
  // environment).
  explicit WebDriver(const DesktopSession& desktop);
  ~WebDriver();

  // Starts `pelko --automation args…` and attaches to its view; throws with the driver's
  // answer when that fails.
  void start_app(const std::vector<std::string>& args = {});
  // Runs `script` (a function body; `arguments` holds `args`) in the page, awaiting a
  // returned promise; returns its value, or throws with the script's error.
  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // Ends the session: the driver closes the view and the application ends.
  void end_app();

 private:
  nlohmann::json request(const std::string& method, const std::string& path,
                         const nlohmann::json* body = nullptr);

  int port_ = 0;
  std::string session_;
  std::unique_ptr<Child> driver_;
};

}  // namespace pelko::test
