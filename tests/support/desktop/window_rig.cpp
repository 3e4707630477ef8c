/*
 * Puts the real window on its own desktop, drives it through the page and, for the native dialogs,
 * through xdotool. The constructor writes the registry, set_server() may replace it, and start()
 * then creates the driver and waits for the page. restart() reuses that driver with the stored
 * arguments. Waiting is done by polling, and a timeout is reported with log(), which gathers the
 * output files and the last script error.
 */
#include "support/desktop/window_rig.hpp"

#include <stdexcept>

namespace pelko::test {

namespace fs = std::filesystem;
using nlohmann::json;

json fresh_registry() {
  // The outermost braces around the account make a list holding one object; without them
  // "accounts" would be that object itself.
  return {{"accounts", {{{"id", "personal"}, {"name", "Personnel"}}}},
          {"workspaces", json::array()},
          {"preferences", {{"language", "fr"}, {"localModel", "off"}}}};
}

WindowRig::WindowRig(const ClaudeScript& script) : claude_(script) {
  fs::create_directories(desktop_.config_dir());
  write_text(desktop_.config_dir() / "registry.json", fresh_registry().dump());
}

void WindowRig::set_server(const std::string& url, const std::string& token) {
  // The file is rebuilt from the fresh registry, so whatever else it held is dropped; this belongs
  // before start().
  json registry = fresh_registry();
  registry["skills_server"] = {{"url", url}, {"token", token}};
  write_text(desktop_.config_dir() / "registry.json", registry.dump());
}

WindowRig::~WindowRig() = default;

fs::path WindowRig::folder(const std::string& name) const {
  fs::path path = desktop_.root() / name;
  fs::create_directories(path);
  return path;
}

void WindowRig::start(const std::vector<std::string>& args, const Env& extra) {
  args_ = args;
  // The file dialog's settings stay in memory: the private bus has no settings service.
  extra_ = {{"GSETTINGS_BACKEND", "memory"}};
  for (auto& pair : claude_.env()) extra_.push_back(pair);
  for (auto& pair : bwrap_.env()) extra_.push_back(pair);
  extra_.insert(extra_.end(), extra.begin(), extra.end());
  driver_ = std::make_unique<WebDriver>(desktop_, extra_);
  driver_->start_app(args_);
  // While the page has no `dir` yet, the script throws, which until() treats as not yet true.
  if (!until("dir !== null")) throw std::runtime_error("the page never reached this PC:\n" + log());
}

void WindowRig::restart() {
  driver_->end_app();
  // The running instance must be gone, or the new one would only hand over to it.
  if (!eventually([&] { return !bus_name_owned(desktop_.bus(), "app.pelko.desktop"); }))
    throw std::runtime_error("the window did not end:\n" + log());
  driver_->start_app(args_);
  if (!until("dir !== null")) throw std::runtime_error("the page never reached this PC again:\n" + log());
}

json WindowRig::page(const std::string& script, const json& args) { return driver_->execute(script, args); }

bool WindowRig::until(const std::string& condition, const json& args) {
  // Boolean() turns a truthy value into the `true` compared with below. A promise would count as
  // true at once, so the condition has to be a plain expression; it can read `args` as
  // arguments[0] and so on.
  std::string script = "return Boolean(" + condition + ")";
  return eventually([&] {
    try {
      return page(script, args) == true;
    } catch (const std::exception& e) {
      // The text stays after a later poll succeeds, so log() can show a refusal that was since
      // overcome.
      last_error_ = e.what();  // an alert box the page opened, say
      return false;
    }
  });
}

json WindowRig::invoke(const std::string& command, const json& args) {
  // The catch turns a rejected promise into an ordinary result that a test can inspect; without it
  // execute() would throw.
  return page("return window.PelkoShell.core.invoke(arguments[0], arguments[1])"
              ".catch((e) => ({rejected: String(e)}))",
              json::array({command, args}));
}

void WindowRig::run_xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child tool(argv, desktop_.env(), desktop_.root() / "xdotool.log");
  // Waiting for each run to finish keeps successive keystrokes in order.
  if (tool.wait() != 0) throw std::runtime_error("xdotool failed: " + read_text(desktop_.root() / "xdotool.log"));
}

void WindowRig::choose_folder(const std::string& title, const fs::path& folder) {
  fs::path found = desktop_.root() / "dialog-window";
  bool shown = eventually([&] {
    // Title and path are passed as $1 and $2, so the shell does not interpret them; the second
    // "sh" fills $0. xdotool reads the name as a regular expression, and the anchors keep "Open"
    // from matching "Open file".
    Child search({"sh", "-c", "xdotool search --onlyvisible --name \"$1\" > \"$2\"", "sh", "^" + title + "$",
                  found.string()},
                 desktop_.env(), desktop_.root() / "xdotool.log");
    return search.wait() == 0 && !read_text(found).empty();
  });
  if (!shown) throw std::runtime_error("no dialog \"" + title + "\":\n" + log());
  // The search prints one window id per line, and the first is taken: "41\n42\n" gives "41".
  std::string window = read_text(found).substr(0, read_text(found).find('\n'));
  // The dialog opens on the recent files, where a typed folder cannot be chosen: Alt+Home goes
  // to a real folder first. There the location field takes a typed path, and Enter in it
  // accepts the dialog with that folder.
  run_xdotool({"windowfocus", "--sync", window});
  run_xdotool({"key", "--clearmodifiers", "alt+Home"});
  run_xdotool({"key", "--clearmodifiers", "ctrl+l"});
  run_xdotool({"type", "--delay", "5", folder.string()});
  run_xdotool({"key", "Return"});
}

std::string WindowRig::log() const {
  std::string out;
  for (const char* name : {"app.log", "driver.log"}) {
    fs::path path = desktop_.root() / name;
    // A file not yet written is skipped, so this also works for a failure early in start().
    if (fs::exists(path)) out += std::string("--- ") + name + "\n" + read_text(path);
  }
  if (!last_error_.empty()) out += "--- the page's last refusal\n" + last_error_ + "\n";
  return out;
}

}  // namespace pelko::test
