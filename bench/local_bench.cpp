// The local model against plain use of the library, on a model of a realistic shape (about
// 125 M parameters, 32,000 tokens; random weights, written at the first run):
// - a triage (`Core::local_decide` of one short message, built-in prompt) against decoding the
//   same tokens straight through the C API, with the same parameters and threads;
// - `LocalModel::complete` against a plain greedy loop over the C API, tokens per second.
// Each benchmark times both sides in the same run and reports "ratio" (ours / plain); both
// should stay under 1.1.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <llama.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/base/process.hpp"
#include "core/core.hpp"
#include "core/local_model.hpp"
#include "core/local_triage.hpp"
#include "core/skills.hpp"

namespace fs = std::filesystem;
using namespace pelko;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kMessage = "Où en est l'écran de connexion ?";
constexpr std::size_t kNewTokens = 64;

// Kept between runs, so the costly model file is generated only once.
fs::path bench_root() {
  static fs::path root = [] {
    fs::path p = fs::temp_directory_path() / "pelko-local-bench";
    fs::create_directories(p);
    return p;
  }();
  return root;
}

// The script writes to "writing.gguf" and the file gets its final name only after success. An
// interrupted or failed generation therefore never leaves a partial file that the `exists` test
// would take for the model.
fs::path model_file() {
  fs::path file = bench_root() / "model-125m.gguf";
  if (fs::exists(file)) return file;
  process::Command c{.program = "/usr/bin/python3",
                     .args = {PELKO_SOURCE_DIR "/tests/fixtures/make_tiny_llama.py",
                              (bench_root() / "writing.gguf").string(), "--embd", "768", "--heads",
                              "12", "--kv-heads", "4", "--layers", "12", "--ff", "2048", "--vocab",
                              "32000", "--ctx", "4096"}};
  auto r = process::run(c, std::chrono::minutes(10));
  if (!r.status.success()) throw std::runtime_error("model generation failed: " + r.stderr_bytes);
  fs::rename(bench_root() / "writing.gguf", file);
  return file;
}

// Loaded on the first call and shared by both sides of each benchmark, so they run on the same
// weights. Callers reach it before their timing loop, which keeps the load out of the figures.
std::shared_ptr<LocalModel> model() {
  static std::shared_ptr<LocalModel> m =
      std::make_shared<LocalModel>(LocalModel::load(model_file(), false));
  return m;
}

// Frees the context only; the model belongs to `model()` and outlives it.
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};

// The engine's context, built by hand.
std::unique_ptr<llama_context, ContextFree> plain_context(std::uint32_t sequences) {
  auto params = llama_context_default_params();
  params.n_ctx = local::kContextLength;
  params.n_batch = static_cast<std::uint32_t>(local::kBatchCapacity);
  params.n_seq_max = sequences;
  params.n_threads = params.n_threads_batch = local::thread_count();
  return std::unique_ptr<llama_context, ContextFree>(llama_init_from_model(model()->raw(), params));
}

// Appends one token to the batch without a bounds check: the caller keeps `n_tokens` below the
// capacity given to llama_batch_init. `logits` asks for scores at this position, and only such
// positions can be read or sampled afterwards.
void add(llama_batch& b, llama_token t, llama_pos pos, llama_seq_id seq, bool logits) {
  int i = b.n_tokens++;
  b.token[i] = t;
  b.pos[i] = pos;
  b.n_seq_id[i] = 1;
  b.seq_id[i][0] = seq;
  b.logits[i] = logits;
}

// Labels must fit in 16 tokens, the room given here. The two `false` flags add no start token and
// read special-token text as plain text, since a label continues a prompt.
std::vector<llama_token> label_tokens(const std::string& label) {
  std::vector<llama_token> out(16);
  const llama_vocab* vocab = llama_model_get_vocab(model()->raw());
  out.resize(llama_tokenize(vocab, label.data(), int(label.size()), out.data(), 16, false, false));
  return out;
}

// The prompt, then the three labels on copies of it, as the triage decodes them.
void plain_scoring(const std::vector<llama_token>& prompt) {
  // One sequence per label. The prompt goes into a single batch, so it must fit in
  // `kBatchCapacity`.
  auto ctx = plain_context(3);
  llama_batch batch = llama_batch_init(int(local::kBatchCapacity), 0, 3);
  const auto p = static_cast<llama_pos>(prompt.size());
  // Only the last prompt token asks for scores: they predict the first token of every label. With
  // 100 prompt tokens, that is index 99, and the labels start at position 100.
  for (llama_pos k = 0; k < p; ++k) add(batch, prompt[k], k, 0, k == p - 1);
  llama_decode(ctx.get(), batch);
  benchmark::DoNotOptimize(llama_get_logits_ith(ctx.get(), p - 1));
  // Resetting the count is enough to reuse the batch arrays.
  batch.n_tokens = 0;
  for (int i = 0; i < 3; ++i) {
    // Label 0 continues sequence 0 itself; the others get a copy of its whole range (-1, -1),
    // which spares decoding the prompt again. The copies come before the decode below, while
    // sequence 0 still holds the prompt alone.
    if (i > 0) llama_memory_seq_cp(llama_get_memory(ctx.get()), 0, i, -1, -1);
    auto tokens = label_tokens(local::LABELS[i]);
    for (std::size_t j = 0; j < tokens.size(); ++j)
      add(batch, tokens[j], p + llama_pos(j), i, true);
  }
  llama_decode(ctx.get(), batch);
  llama_batch_free(batch);
}

// Greedy generation of at most `limit` tokens; returns how many came.
std::size_t plain_generation(const std::vector<llama_token>& prompt, std::size_t limit) {
  auto ctx = plain_context(1);
  const llama_vocab* vocab = llama_model_get_vocab(model()->raw());
  llama_batch batch = llama_batch_init(int(local::kBatchCapacity), 0, 1);
  const auto p = static_cast<llama_pos>(prompt.size());
  for (llama_pos k = 0; k < p; ++k) add(batch, prompt[k], k, 0, k == p - 1);
  llama_decode(ctx.get(), batch);
  llama_sampler* sampler = llama_sampler_init_greedy();
  std::size_t n = 0;
  while (n < limit) {
    // Samples from the last entry of the latest batch: index p - 1 after the prompt, then 0, as
    // each later batch holds one token.
    llama_token t = llama_sampler_sample(sampler, ctx.get(), batch.n_tokens - 1);
    if (llama_vocab_is_eog(vocab, t)) break;
    char piece[256];
    benchmark::DoNotOptimize(llama_token_to_piece(vocab, t, piece, sizeof piece, 0, false));
    // The last token is counted but not decoded, as nothing would be sampled after it: a limit of
    // 64 takes at most 63 decodes beyond the prompt.
    if (++n == limit) break;
    batch.n_tokens = 0;
    // `n` is already incremented, so the first generated token goes to position p, right after the
    // prompt.
    add(batch, t, p + llama_pos(n - 1), 0, true);
    llama_decode(ctx.get(), batch);
  }
  llama_sampler_free(sampler);
  llama_batch_free(batch);
  return n;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The ratio is taken over the summed times, so a slow iteration weighs by its length. Manual
// timing shows only our side, hence the plain time as a counter.
void report(benchmark::State& state, Clock::duration ours, Clock::duration plain) {
  state.counters["ours_ms"] = ms(ours) / double(state.iterations());
  state.counters["plain_ms"] = ms(plain) / double(state.iterations());
  state.counters["ratio"] = ms(ours) / ms(plain);
}

// A core with one project and the model in its slot, on its own threads.
struct Rig {
  // Declaration order matters: the thread runs `io` as soon as it is built, so `io` and the work
  // guard must exist before it. The guard keeps `run()` from returning while there is nothing to
  // do.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  Core core = Core::create(bench_root() / "config", 7777);
  std::string workspace_id;

  Rig() {
    fs::create_directories(bench_root() / "project");
    workspace_id = core.add_workspace(bench_root() / "project", "personal").id;
    // Puts the loaded model straight into the core's slot, so both sides of the triage share it.
    core.inner().local.model = model();
  }
  ~Rig() {
    // The guard is still held here, so only `stop()` makes `run()` return. Joining in the
    // destructor body ends the thread before the core and `io` are destroyed.
    io.stop();
    thread.join();
  }
  // Runs the triage on the rig's thread and blocks until it ends; an exception from it is rethrown
  // by `get()`. Calling this from the rig's own thread would wait forever.
  std::optional<Triage> decide() {
    return boost::asio::co_spawn(boost::asio::make_strand(io),
                                 core.local_decide(workspace_id, kMessage), boost::asio::use_future)
        .get();
  }
};

void BM_Triage(benchmark::State& state) {
  Rig rig;
  const std::string system =
      local::route_section(skills::builtin_text(skills::builtin(local::kSkill)));
  // Tokenized once, outside the loop: the plain side is timed on decoding, not on preparing the
  // prompt.
  const auto prompt =
      model()->tokenize_prompt(model()->score_prompt(system, local::routed(kMessage)));
  Clock::duration ours{}, plain{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(rig.decide());
    auto t1 = Clock::now();
    // Both sides run in each iteration, so a change in machine load touches both.
    plain_scoring(prompt);
    auto t2 = Clock::now();
    ours += t1 - t0;
    plain += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["prompt_tokens"] = double(prompt.size());
  report(state, ours, plain);
}
// The iteration count is fixed because manual time covers only our half of each pass.
BENCHMARK(BM_Triage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Completion(benchmark::State& state) {
  const std::string system(local::kCompleteSystem), user = "Explique le protocole en bref.";
  const auto prompt = model()->tokenize_prompt(model()->prompt(system, user));
  Clock::duration ours{}, plain{};
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(model()->complete(system, user, kNewTokens));
    auto t1 = Clock::now();
    tokens = plain_generation(prompt, kNewTokens);
    auto t2 = Clock::now();
    ours += t1 - t0;
    plain += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // Greedy: both sides generate the same tokens, so the time ratio is the speed ratio.
  state.counters["tokens"] = double(tokens);
  // For example, 64 tokens over 5 iterations in 4,000 ms give 320 / 4 = 80 tokens per second.
  state.counters["ours_tok_s"] = double(tokens * state.iterations()) / (ms(ours) / 1000);
  state.counters["plain_tok_s"] = double(tokens * state.iterations()) / (ms(plain) / 1000);
  report(state, ours, plain);
}
BENCHMARK(BM_Completion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
