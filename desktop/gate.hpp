// What the page may call. A request names either a built-in operation of the window shell
// ("plugin:" names), checked against the page permissions, or one of the application's own
// window commands, which need no permission entry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace pelko {

// The answer to one page request, given once: later answers are dropped. Copies share it.
class Responder {
 public:
  // ok: the JSON text of the result; otherwise the rejection text.
  using Sink = std::function<void(bool ok, std::string text)>;
  explicit Responder(Sink sink);

  void resolve(const Json& value) const;
  void resolve(const OrderedJson& value) const;
  void resolve_text(std::string json_text) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using CommandHandler = std::function<void(const Json& args, Responder reply)>;

// Names to handlers; lookups are exact (case, underscores and blanks count).
class CommandTable {
 public:
  void add(std::string name, CommandHandler handler);
  const CommandHandler* find(std::string_view name) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// One allowed built-in operation, by full name ("plugin:events|listen").
struct Permission {
  std::string operation;
  std::vector<std::string> windows;  // labels of the windows it applies to
  bool local_only = true;            // only content the shell serves itself
};

struct Permissions {
  std::vector<Permission> allowed;
  // False: the application declares no permission list for its own commands.
  bool app_acl = false;

  const Permission* find(std::string_view operation) const;
};

// The page's: listening to events, setting the title and the open-file dialog, for the
// window "main" and local content.
Permissions page_permissions();

// Who sends a request.
struct Requester {
  std::string window;
  bool local = false;
};

// Runs the request's handler or rejects it: "Command {} not allowed by ACL" for a built-in
// outside the permissions, "Command {} not found" for a name no table knows. A handler that
// throws rejects with the error and its causes.
void dispatch(const Permissions& permissions, const CommandTable& builtins,
              const CommandTable& commands, std::string_view name, const Json& args,
              const Requester& caller, const Responder& reply);

}  // namespace pelko
