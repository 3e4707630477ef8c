// What a client of the agents' tool endpoint sends on one connection: read as HTTP requests
// by the endpoint's server and routed as the application routes them.
#include "core/core.hpp"
#include "core/http_server.hpp"
#include "core/mcp.hpp"
#include "fuzz/fuzz.hpp"

using namespace pelko;

namespace {

Core& core() {
  static Core c = Core::create(fuzz::scratch() / "config", 7777);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Nothing a request sets off may start the real agent CLI or read the user's files.
  ::setenv("HOME", (fuzz::scratch() / "home").c_str(), 1);
  ::setenv("PELKO_CLAUDE_BIN", "/bin/false", 1);
  // A caller whose token the corpus uses, so that requests get past the bearer check. Its
  // workspace is not open: tools are refused before they change anything, so that one input
  // does not change what the next one meets.
  auto& inner = core().inner();
  std::lock_guard lock(inner.tool_callers_mutex);
  inner.tool_callers[std::string(64, 'a')] = Caller{"w", "chef"};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Core c = core();
  http::serve_bytes(fuzz::bytes(data, size), [c](http::Request r) { return mcp::route(c, std::move(r)); });
  return 0;
}
