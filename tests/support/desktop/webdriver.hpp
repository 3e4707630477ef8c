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
  // environment, with `extra` on top).
  explicit WebDriver(const DesktopSession& desktop, const Env& extra = {});
  ~WebDriver();

  // Starts `pelko --automation args…` and attaches to its view; throws with the driver's
  // answer when that fails.
  void start_app(const std::vector<std::string>& args = {});
  // Runs `script` (a function body; `arguments` holds `args`) in the page, awaiting a
  // returned promise; returns its value, or throws with the script's error.
  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // As a user would: a click on the first element that `css` selects, or keys typed into it
  // (WebDriver's key codes, such as "\uE007" for Enter, included).
  void click(const std::string& css);
  void type(const std::string& css, const std::string& keys);
  // Later scripts, clicks and keys go to the frame that `css` selects in the current one, or
  // back to the top page.
  void enter_frame(const std::string& css);
  void leave_frames();
  // Ends the session: the driver closes the view and the application ends.
  void end_app();

 private:
  nlohmann::json request(const std::string& method, const std::string& path,
                         const nlohmann::json* body = nullptr);
  nlohmann::json in_session(const std::string& path, const nlohmann::json& body);
  // The reference of the first element that `css` selects.
  nlohmann::json element(const std::string& css);
  // POSTs `action` on that element.
  nlohmann::json on_element(const std::string& css, const std::string& action, const nlohmann::json& body);

  int port_ = 0;
  std::string session_;
  std::unique_ptr<Child> driver_;
};

}  // namespace pelko::test
