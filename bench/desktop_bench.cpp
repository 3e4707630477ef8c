// The window application on a desktop of its own (Xvfb and a private bus):
// - memory: PSS of `pelko` and every process it started, idle with one project (goal:
//   200 MiB or less);
// - start-up: from the start of `pelko` to the first drawing after its page has loaded,
//   against the least WebKitGTK program showing the same page, started alternately in the
//   same run; the "ratio" counter is the figure to watch.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/desktop/session.hpp"

namespace {

namespace fs = std::filesystem;
using pelko::test::Child;
using pelko::test::DesktopSession;
using pelko::test::Env;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppId = "app.pelko.desktop";

DesktopSession& desktop() {
  static DesktopSession d;
  return d;
}

fs::path project() {
  fs::path p = desktop().root() / "project";
  fs::create_directories(p);
  return p;
}

// A started program and the pipe (a FIFO) on which it reports its first paint.
struct Reporting {
  std::unique_ptr<Child> child;
  int fifo = -1;
  ~Reporting() {
    child.reset();
    if (fifo >= 0) ::close(fifo);
  }
};

void start(Reporting& r, const std::vector<std::string>& argv, const Env& env) {
  fs::path fifo = desktop().root() / "report.fifo";
  fs::remove(fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  r.fifo = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  r.child = std::make_unique<Child>(argv, env, fifo);
}

// Waits for the "first paint" line.
void await_paint(Reporting& r) {
  std::string seen;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (seen.find("first paint\n") == std::string::npos) {
    if (Clock::now() > deadline) throw std::runtime_error("no first paint; output: " + seen);
    pollfd p{r.fifo, POLLIN, 0};
    ::poll(&p, 1, 100);
    char buffer[4096];
    ssize_t n = ::read(r.fifo, buffer, sizeof buffer);
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
  }
}

Env app_env() {
  Env env = desktop().env();
  env.emplace_back("PELKO_BENCH_FIRST_PAINT", "1");
  return env;
}

double first_paint_seconds(const std::vector<std::string>& argv, const Env& env) {
  auto begin = Clock::now();
  Reporting r;
  start(r, argv, env);
  await_paint(r);
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  r.child.reset();  // killed with its process group
  // The next start would hand over to an instance still on the bus.
  pelko::test::eventually([] { return !pelko::test::bus_name_owned(desktop().bus(), kAppId); });
  return seconds;
}

std::vector<std::string> app_argv() { return {PELKO_EXE, project().string()}; }
std::vector<std::string> minimal_argv() {
  return {MINIMAL_WEBVIEW, "file://" + (fs::path(PELKO_SOURCE_DIR) / "ui/index.html").string()};
}

void BM_FirstPaintVsMinimalWebKit(benchmark::State& state) {
  // Warm-up: the first start creates the configuration folder and the TLS identity.
  first_paint_seconds(app_argv(), app_env());
  first_paint_seconds(minimal_argv(), desktop().env());
  double app = 0, minimal = 0;
  for (auto _ : state) {
    app += first_paint_seconds(app_argv(), app_env());
    minimal += first_paint_seconds(minimal_argv(), desktop().env());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["pelko_ms"] = app / n * 1e3;
  state.counters["minimal_ms"] = minimal / n * 1e3;
  state.counters["ratio"] = app / minimal;
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

double pss_mib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kib = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> kib;
      break;
    }
    rollup.ignore(1 << 20, '\n');
  }
  return static_cast<double>(kib) / 1024.0;
}

// The process and all its descendants.
double tree_pss_mib(pid_t root) {
  auto tree = parents();
  double total = pss_mib(root);
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& [child, parent] : tree)
      if (parent == p) {
        total += pss_mib(child);
        frontier.push_back(child);
      }
  }
  return total;
}

void BM_IdleMemoryWithOneProject(benchmark::State& state) {
  for (auto _ : state) {
    Reporting r;
    start(r, app_argv(), app_env());
    await_paint(r);
    std::this_thread::sleep_for(std::chrono::seconds(10));  // idle
    state.counters["pss_mib"] = tree_pss_mib(r.child->pid());
    state.counters["goal_mib"] = 200;
  }
  pelko::test::eventually([] { return !pelko::test::bus_name_owned(desktop().bus(), kAppId); });
}

}  // namespace

BENCHMARK(BM_IdleMemoryWithOneProject)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstPaintVsMinimalWebKit)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
