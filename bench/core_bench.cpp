// Start-up over long histories against short ones (the ratio should stay near 1: only the
// end of each history is read), and event pushes with eight slow subscribers (a push never
// waits for them).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "core/core.hpp"

namespace fs = std::filesystem;
using namespace pelko;

namespace {

constexpr int kWorkspaces = 20;

// Emptied on the first call of each process, so nothing from an earlier run is reused; later calls
// return the same folder with what this run has built.
fs::path bench_root() {
  static fs::path root = [] {
    fs::path p = fs::temp_directory_path() / "pelko-core-bench";
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return root;
}

fs::path history_file(std::size_t lines) {
  fs::path file = bench_root() / fmt::format("history-{}.jsonl", lines);
  // One file per length, shared by every set that asks for it.
  if (fs::exists(file)) return file;
  std::ofstream out(file);
  for (std::size_t i = 1; i <= lines; ++i)
    out << fmt::format(R"({{"id":{},"ts":1700000000000,"workspaceId":"w","kind":"chat.message",)"
                       R"("authorId":"chef","authorName":"Ana","text":"message number {}"}})",
                       i, i)
        << '\n';
  // The stream is closed on return, so the caller gets a file with all its lines written out.
  return file;
}

// A configuration folder with 20 projects sharing one history (hard links keep the disk
// use to one file).
fs::path make_config(std::size_t lines) {
  fs::path root = bench_root() / fmt::format("set-{}", lines);
  fs::path config = root / "config";
  // The library may call a benchmark function several times to settle its iteration count; only
  // the first call pays for building the set.
  if (fs::exists(config)) return config;
  fs::create_directories(config);
  fs::path history = history_file(lines);
  Registry r = Registry::load(config);
  for (int w = 0; w < kWorkspaces; ++w) {
    fs::path dir = root / fmt::format("p{}", w);
    fs::create_directories(dir / ".pelko");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // registry call below.
    std::ofstream(dir / ".pelko/workspace.json") << fmt::format(R"({{"id":"w{}","name":"p{}"}})", w, w);
    // Hard links need one file system, which holds here because both paths are under
    // `bench_root()`.
    fs::create_hard_link(history, dir / ".pelko/history.jsonl");
    r.upsert_workspace(fmt::format("w{}", w), "personal", fs::canonical(dir).string());
  }
  return config;
}

void BM_CoreStartUp(benchmark::State& state) {
  fs::path config = make_config(static_cast<std::size_t>(state.range(0)));
  // The core is local to the loop body, so each timed pass covers its destruction as well as its
  // creation.
  for (auto _ : state) {
    Core core = Core::create(config, 7777);
    benchmark::DoNotOptimize(core.state()->events.size());
  }
}
BENCHMARK(BM_CoreStartUp)->Arg(500)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_PushEvents(benchmark::State& state) {
  fs::path config = make_config(500);
  Core core = Core::create(config, 7777);
  // Nothing reads from these receivers during the loop: they stand for subscribers that fall ever
  // further behind.
  std::vector<async::BroadcastReceiver<Notice>> subscribers;
  for (int i = 0; i < 8; ++i) subscribers.push_back(core.subscribe());
  for (auto _ : state) {
    for (int i = 0; i < 100'000; ++i) {
      auto s = core.state();
      core.push_event(s, "w0", event::ChatMessage{"chef", "Ana", "bonjour", std::nullopt, {}});
    }
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
// One pass is enough, as it already makes 100,000 pushes.
BENCHMARK(BM_PushEvents)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
