// The page bridge: `window.PelkoShell` in the page, and the relay that carries its requests
// to the window shell. The relay runs in a script world of its own, in the top frame only,
// and passes on only messages that the page posts to itself; each request also carries a
// per-process key that only the page's bridge knows.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace pelko::bridge {

// The script world of the relay and the name of its message handler.
inline constexpr const char* kWorld = "pelko";
inline constexpr const char* kHandler = "pelko";

// The page's world: `window.PelkoShell` with `key` in its closure.
std::string page_script(std::string_view key);
// The relay's world.
std::string relay_script();

// A new per-process key.
std::string new_key();

struct Request {
  std::string command;
  Json args;  // an object
};

// A relayed request: {"key", "cmd", "args"}; none when it is not JSON, lacks a member,
// has "args" that is not an object or carries another key.
std::optional<Request> read_request(std::string_view text, std::string_view key);

// Whether the address lies on the application's own origin.
bool on_app_origin(std::string_view uri);

// What the relay hands back to the page's bridge.
std::string result_reply(std::string_view json_text);
std::string error_reply(std::string_view text);

// The rejection of a request that is refused before any command runs.
inline constexpr const char* kRefused = "requête refusée";

// The events the page listens to, so that nothing is sent to a page that does not listen.
// Emptied when the page (re)loads.
class Listeners {
 public:
  void listen(const std::string& event, long long id);
  void unlisten(const std::string& event, long long id);
  bool listening(const std::string& event) const;
  void clear() { by_event_.clear(); }

 private:
  std::map<std::string, std::set<long long>> by_event_;
};

}  // namespace pelko::bridge
