/*
 * Routes a named request from the page to a handler and carries one answer back. dispatch checks a
 * "plugin:" name against the permissions and then looks in the built-in table; other names go
 * straight to the application's table. The handler gets a Responder whose copies share one State,
 * so it may answer after dispatch has returned, and whichever answer comes first reaches the sink.
 */
#include "desktop/gate.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace pelko {

struct Responder::State {
  std::mutex mutex;
  bool answered = false;
  Sink sink;

  void answer(bool ok, std::string text) {
    {
      // The flag is set under the lock but the sink runs after its release: the mutex is not
      // recursive, so a sink that called answered() would otherwise block itself.
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
    }
    sink(ok, std::move(text));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::resolve(const Json& value) const { resolve_text(json::compact(value)); }
void Responder::resolve(const OrderedJson& value) const { resolve_text(json::compact(value)); }

void Responder::resolve_text(std::string json_text) const {
  state_->answer(true, std::move(json_text));
}

void Responder::reject(std::string text) const {
  state_->answer(false, std::move(text));
}

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

void CommandTable::add(std::string name, CommandHandler handler) {
  handlers_[std::move(name)] = std::move(handler);
}

const CommandHandler* CommandTable::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

// The first match wins. The pointer leads into the vector, so adding to `allowed` can invalidate
// it.
const Permission* Permissions::find(std::string_view operation) const {
  auto it = std::find_if(allowed.begin(), allowed.end(),
                         [&](const Permission& p) { return p.operation == operation; });
  return it == allowed.end() ? nullptr : &*it;
}

Permissions page_permissions() {
  Permissions p;
  for (const char* op : {"plugin:events|listen", "plugin:events|unlisten",
                         "plugin:windows|set_title", "plugin:file-dialog|open"})
    p.allowed.push_back({op, {"main"}, true});
  return p;
}

namespace {
// A handler's failure rejects its request; it never reaches the window's event loop.
void run(const CommandHandler& handler, const Json& args, const Responder& reply) {
  try {
    handler(args, reply);
  } catch (const std::exception& e) {
    // If the handler had already answered before it threw, State::answer drops this rejection.
    reply.reject(display(e));
  }
}
}  // namespace

void dispatch(const Permissions& permissions, const CommandTable& builtins,
              const CommandTable& commands, std::string_view name, const Json& args,
              const Requester& caller, const Responder& reply) {
  if (name.starts_with("plugin:")) {
    // The permission check comes before the lookup, so an unknown "plugin:" name is refused with
    // the ACL message, while a permitted one without a handler falls through to "not found".
    const Permission* p = permissions.find(name);
    bool window_ok = p && std::find(p->windows.begin(), p->windows.end(), caller.window) !=
                              p->windows.end();
    if (!window_ok || (p->local_only && !caller.local))
      return reply.reject(fmt::format("Command {} not allowed by ACL", name));
    if (const CommandHandler* h = builtins.find(name)) return run(*h, args, reply);
  } else if (const CommandHandler* h = commands.find(name)) {
    return run(*h, args, reply);
  }
  reply.reject(fmt::format("Command {} not found", name));
}

}  // namespace pelko
