#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/agents_guard.hpp"
#include "core/base/error.hpp"
#include "core/guard.hpp"

namespace pelko::agents {

std::optional<int> run_guard_if_requested(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--pelko-guard") return std::nullopt;
  if (argc < 3) return 2;
  return guard::run(argv[2]);
}

std::filesystem::path guard_exe() {
  if (const char* bin = std::getenv("PELKO_GUARD_BIN")) return bin;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("cannot find the running executable", Error(ec.message()));
  // The window application runs beside the small `pelko`, which is the one a tool call
  // must start: it loads no GTK and no WebKit.
  if (exe.filename() == "pelko-app") return exe.parent_path() / "pelko";
  return exe;
}

}  // namespace pelko::agents
