// The agent CLI's standard output, as the reader task hands it over: each line to the
// session's parser, and the tool calls on to what the pump makes of them.
#include <string_view>

#include "core/agents.hpp"
#include "core/claude.hpp"
#include "fuzz/fuzz.hpp"

using namespace pelko;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  claude::Parser parser;
  while (true) {
    auto end = text.find('\n');
    for (auto& item : parser.parse(text.substr(0, end))) {
      if (auto* tool = std::get_if<claude::output::ToolUse>(&item)) {
        tool_detail("/fz/w", tool->name, tool->input);
        edited_file("/fz/w", tool->name, tool->input);
      }
    }
    if (end == std::string_view::npos) return 0;
    text.remove_prefix(end + 1);
  }
}
