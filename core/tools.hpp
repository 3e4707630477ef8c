// The agents' tool calls: the dispatch (Core::call_tool, in core.hpp), the rules by which
// every tool reads its arguments, and the tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "core/core.hpp"

namespace pelko::tools {

// One call as the dispatch hands it to a tool: the caller, the copy of its open workspace
// taken when the call came in, and the arguments as sent.
struct Call {
  Core core;
  Caller caller;
  Workspace workspace;
  Json args;
};

// A text argument, trimmed of white space. Fails with "missing argument `{}`" when it is
// missing, blank or not a text.
std::string required_text(const Json& args, std::string_view name);
// The same reading, with none for a missing, blank or non-text value.
std::optional<std::string> optional_text(const Json& args, std::string_view name);

// The tools, each giving its English result text or failing with the error the agent sees.
// Those that wait for agent sessions are coroutines.
std::string team(const Call& call);
std::string tasks(const Call& call);
std::string usage(const Call& call);
std::string hire(const Call& call);
std::string record_decision(const Call& call);
std::string write_report(const Call& call);
async::awaitable<std::string> update_skill(Call call);
std::string set_point(const Call& call);
std::string submit_report(const Call& call);

// The project manager's ticket tools (core/ticket_tools.cpp).
std::string plan(const Call& call);
async::awaitable<std::string> delegate(Call call);
async::awaitable<std::string> app_ui(Call call);
async::awaitable<std::string> start(Call call);
std::string integrate(const Call& call);
async::awaitable<std::string> rework(Call call);
async::awaitable<std::string> cancel(Call call);

}  // namespace pelko::tools
