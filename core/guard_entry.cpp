#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>

#include "core/agents_guard.hpp"
#include "core/base/error.hpp"
#include "core/guard.hpp"
#include "core/guard_scope.hpp"

namespace pelko::agents {
namespace {

// The agent CLI blocks a tool call only on exit code 2: a guard that crashes or aborts would
// let the call run. Whatever goes wrong ends here instead. Async-signal-safe.
[[noreturn]] void fail_closed(const char* why) noexcept {
  constexpr std::string_view kPrefix = "Pelko guard error: ";
  ssize_t ignored = ::write(STDERR_FILENO, kPrefix.data(), kPrefix.size());
  ignored = ::write(STDERR_FILENO, why, std::strlen(why));
  ignored = ::write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  ::_exit(2);
}

void on_terminate() noexcept { fail_closed("internal error"); }

[[maybe_unused]] void on_fatal_signal(int sig) {
  switch (sig) {
    case SIGSEGV: fail_closed("crashed (SIGSEGV)");
    case SIGBUS: fail_closed("crashed (SIGBUS)");
    case SIGFPE: fail_closed("crashed (SIGFPE)");
    case SIGILL: fail_closed("crashed (SIGILL)");
    default: fail_closed("aborted");
  }
}

void install_fail_closed() {
  std::set_terminate(on_terminate);
  // A reader that went away (standard error, the approval endpoint) is an error, not a kill.
  ::signal(SIGPIPE, SIG_IGN);
#ifndef PELKO_SANITIZE
  // Under the sanitizers their own handlers must see the fault and report it.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);  // a stack overflow still reaches the handler
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
#endif
}

}  // namespace

std::optional<int> run_guard_if_requested(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  // Before any handler is set: the program it becomes inherits ignored signals.
  if (std::string_view(argv[1]) == "--pelko-scope") return scope::launch(argc - 2, argv + 2);
  if (std::string_view(argv[1]) != "--pelko-guard") return std::nullopt;
  if (argc < 3) return 2;
  install_fail_closed();
  try {
    return guard::run(argv[2]);
  } catch (const std::exception& e) {
    fail_closed(e.what());
  } catch (...) {
    fail_closed("internal error");
  }
}

std::filesystem::path guard_exe() {
  if (const char* bin = std::getenv("PELKO_GUARD_BIN")) return bin;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("cannot find the running executable", Error(ec.message()));
  return guard_for(exe);
}

std::filesystem::path guard_for(const std::filesystem::path& running) {
  // The window application runs beside the small `pelko`, which is the one a tool call
  // must start: it loads no GTK and no WebKit.
  if (running.filename() == "pelko-app") return running.parent_path() / "pelko";
  return running;
}

}  // namespace pelko::agents
