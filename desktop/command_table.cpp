// The table of window commands and the dispatch of one invocation, apart from the web view.
#include <exception>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "desktop/command_bodies.hpp"
#include "desktop/commands.hpp"

namespace pelko {

// Serves the in-place commands; the task path formats its stored exception with display directly.
std::string err(const std::exception& e) { return display(e); }

// The table is built on the first call and lives until the process ends, so the references to its
// rows that register_commands stores in its handlers stay valid.
const std::vector<CommandSpec>& command_specs() {
  using enum ArgType;
  // Each row fills one of the two bodies and leaves the other empty, which is how runs() tells
  // them apart. The order of the keys is a contract with the bodies, which read arguments by
  // position: for "set_claude_profile", args[0] is the account and args[1] the directory.
  // Reordering keys here means changing the body too.
  static const std::vector<CommandSpec> specs = {
      {"rpc", {{"space", String}, {"method", String}, {"params", Any}}, {}, commands::rpc},
      {"spaces_list", {}, {}, commands::spaces_list},
      {"get_state", {}, commands::get_state, {}},
      {"get_qr", {}, commands::get_qr, {}},
      {"install_update", {}, {}, commands::install_update},
      {"check_for_update", {}, {}, commands::check_for_update},
      {"add_workspace", {{"path", String}, {"accountId", String}}, commands::add_workspace, {}},
      {"read_files", {{"paths", StringArray}}, commands::read_files, {}},
      {"move_workspace", {{"workspaceId", String}, {"accountId", String}},
       commands::move_workspace, {}},
      // A task: the removed project's agent sessions are stopped before it answers.
      {"remove_workspace", {{"workspaceId", String}}, {}, commands::remove_workspace},
      {"create_account_with_identity", {{"name", String}}, {},
       commands::create_account_with_identity},
      {"set_claude_profile", {{"accountId", String}, {"dir", OptionalString}}, {},
       commands::set_claude_profile},
      {"rename_account", {{"accountId", String}, {"name", String}}, commands::rename_account, {}},
      {"delete_account", {{"accountId", String}}, commands::delete_account, {}},
      {"set_skills_server", {{"url", String}, {"token", String}}, {}, commands::set_skills_server},
      {"sync_skills", {}, {}, commands::sync_skills},
      {"revoke_device", {{"deviceId", String}}, commands::revoke_device, {}},
  };
  return specs;
}

namespace {

bool fits(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::String:
      return value.is_string();
    case ArgType::StringArray:
      // An empty array passes; a single item that is not a string refuses the whole value.
      if (!value.is_array()) return false;
      for (const auto& item : value)
        if (!item.is_string()) return false;
      return true;
    case ArgType::Any:
      return true;
    case ArgType::OptionalString:
      return value.is_null() || value.is_string();
  }
  return false;
}

const char* expected(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "a string";
    case ArgType::StringArray:
      return "an array of strings";
    case ArgType::Any:
      return "a JSON value";
    case ArgType::OptionalString:
      return "a string or null";
  }
  return "";
}

void answer(const Responder& reply, const OrderedJson& value) { reply.resolve(value); }

}  // namespace

// Returns exactly one value per declared argument, so bodies can index without checking the size.
// For "set_claude_profile", {"accountId":"a"} decodes to "a" and null. Undeclared keys are
// ignored, and arguments that are not an object count as having no keys at all.
Args decode_args(const CommandSpec& spec, const Json& args) {
  Args out;
  for (const ArgSpec& arg : spec.args) {
    auto it = args.is_object() ? args.find(arg.key) : args.end();
    bool present = args.is_object() && it != args.end();
    // Only an optional string may be left out. A key of type Any, such as the "params" of "rpc",
    // must be present, though its value may be null.
    if (!present && arg.type != ArgType::OptionalString)
      fail("invalid args `{}` for command `{}`: command {} missing required key {}", arg.key,
           spec.name, spec.name, arg.key);
    // An absent optional string becomes null, the same value as an explicit null, so bodies have
    // one case to handle.
    Json value = present ? *it : Json(nullptr);
    if (!fits(arg.type, value))
      fail("invalid args `{}` for command `{}`: expected {}", arg.key, spec.name,
           expected(arg.type));
    out.push_back(std::move(value));
  }
  return out;
}

void run_command(const CommandSpec& spec, AppState& state, const AppHandle& app,
                 const Json& args, const Responder& reply) {
  if (spec.runs() == Runs::InPlace) {
    try {
      // Decoding sits inside the try, so bad arguments reject the call just as a failing body
      // does.
      answer(reply, spec.in_place(state, decode_args(spec, args)));
    } catch (const std::exception& e) {
      reply.reject(err(e));
    }
    return;
  }
  // The lambda captures nothing and receives everything as parameters, because a coroutine keeps
  // its parameters but not the closure, which is gone once this function returns. The application
  // handle, arguments and responder are copied into it; the row and the state are references and
  // must outlive the task.
  auto task = [](const CommandSpec& spec, AppState& state, AppHandle app, Json args,
                 Responder reply) -> async::awaitable<void> {
    std::exception_ptr failure;
    try {
      OrderedJson result = co_await spec.task(state, app, decode_args(spec, args));
      answer(reply, result);
    } catch (const std::exception&) {
      // Holding the exception keeps it alive after the handler ends, so the rejection is sent from
      // outside the catch block.
      failure = std::current_exception();
    }
    if (failure) reply.reject(display(failure));
  };
  agents::detach(app.executor, task(spec, state, app, args, reply), spec.name);
}

void register_commands(CommandTable& table, AppState& state, AppHandle app) {
  // Must come before the loop: each handler copies the handle, and a copy made earlier would keep
  // the old state pointer.
  app.state = &state;
  // The handlers keep references to the row and the state, so the state has to live as long as the
  // table can be called.
  for (const CommandSpec& spec : command_specs())
    table.add(spec.name, [&spec, &state, app](const Json& args, Responder reply) {
      run_command(spec, state, app, args, reply);
    });
}

}  // namespace pelko
