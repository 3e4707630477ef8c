// A guard decision as the agent CLI pays for it (a fresh `pelko --pelko-guard` process per
// tool call) against the cheapest process there is: a minimal C program, started the
// same way in the same run. The "ratio" counter is the figure to watch (target: <= 2).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/guard_policy.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Set PELKO_EXE to time another build; by default the executable of this build tree.
fs::path pelko_exe() {
  if (const char* exe = std::getenv("PELKO_EXE")) return exe;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "desktop" / "pelko";
}

struct Setup {
  fs::path dir;
  fs::path pelko = pelko_exe();
  fs::path policy, read_input, bash_input, minimal;

  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "pelko-guard-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    fs::path w = dir / "w";
    fs::create_directories(w / "src");
    pelko::GuardPolicy p;
    p.root = w;
    p.forbidden = {w / "secret", w / ".pelko/guard"};
    p.read_only = {w / ".pelko"};
    p.shell_outside = pelko::guard::default_shell_outside();
    p.ask = {"git push"};
    policy = dir / "dev.json";
    pelko::write_guard_policy(policy, p);

    read_input = dir / "read.json";
    write_file(read_input, R"({"tool_name":"Read","tool_input":{"file_path":")" + (w / "src/main.c").string() +
                               R"("},"cwd":")" + w.string() + R"("})");
    bash_input = dir / "bash.json";
    write_file(bash_input, R"({"tool_name":"Bash","tool_input":{"command":"grep -rn main src 2>/dev/null | head"},"cwd":")" +
                               w.string() + R"("})");

    minimal = dir / "minimal";
    write_file(dir / "minimal.c", "int main(void) { return 0; }\n");
    std::string cc = "cc -O2 -o '" + minimal.string() + "' '" + (dir / "minimal.c").string() + "'";
    if (std::system(cc.c_str()) != 0) minimal = "/bin/true";
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Wall time of one process, from spawn to reaped exit, stdin from `input`.
double run_once(const std::vector<std::string>& args, const fs::path& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return seconds;
}

// Alternates the two processes so that both see the same machine load.
void guard_against_minimal(benchmark::State& state, const fs::path& input) {
  Setup& s = setup();
  double guard = 0, minimal = 0;
  for (auto _ : state) {
    guard += run_once({s.pelko.string(), "--pelko-guard", s.policy.string()}, input);
    minimal += run_once({s.minimal.string()}, input);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["guard_ms"] = guard / n * 1e3;
  state.counters["minimal_c_ms"] = minimal / n * 1e3;
  state.counters["ratio"] = guard / minimal;
}

void BM_GuardReadVsMinimalC(benchmark::State& state) { guard_against_minimal(state, setup().read_input); }
void BM_GuardBashVsMinimalC(benchmark::State& state) { guard_against_minimal(state, setup().bash_input); }

}  // namespace

BENCHMARK(BM_GuardReadVsMinimalC)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GuardBashVsMinimalC)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
