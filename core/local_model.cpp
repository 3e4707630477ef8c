/*
 * Runs a chat model in the process through llama.cpp, either to weigh a fixed set of labels or to
 * write a short answer. Both ways put the system and user texts into the model's own chat
 * template, tokenize the result and decode it in a context made for that one call, so nothing
 * carries over between questions. Loading first takes the process's single backend, which is given
 * back after the model is freed. The reason for a library failure reaches the thrown error through
 * a per-thread slot that the log callback fills, so the slot is cleared before a call and read on
 * the same thread right after it.
 */
#include "core/local_model.hpp"

#include <llama.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace pelko {
namespace {

// The library tells why something failed only through its log. The callback drops every
// message but keeps, per thread, the first error line since the last `take`: the root cause
// (a failed load ends with a generic "failed to load model" line after the real one).
thread_local std::optional<std::string> t_library_error;

void silent_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || !text || t_library_error) return;
  t_library_error = trim(text);
}

// Called before a library call, so that an error line left by an earlier one is not given as the
// cause of this one.
void forget_library_error() { t_library_error.reset(); }

[[noreturn]] void library_failure(std::string message) {
  // The exchange empties the slot as it reads it. The library's line becomes the nested cause, and
  // the given message stays the outer one.
  std::optional<std::string> cause = std::exchange(t_library_error, std::nullopt);
  if (cause && !cause->empty()) throw Error(std::move(message), Error(std::move(*cause)));
  throw Error(std::move(message));
}

// True while a Backend is held: one model at a time in the whole process.
std::atomic<bool> backend_held{false};

struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;

struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

// A token batch that refuses to overflow.
class Batch {
 public:
  // The 0 asks for a batch of tokens rather than embeddings. The library allocates arrays of
  // kBatchCapacity entries and does not check writes to them, hence the test in add.
  explicit Batch(int sequences)
      : raw_(llama_batch_init(static_cast<std::int32_t>(local::kBatchCapacity), 0, sequences)) {}
  ~Batch() { llama_batch_free(raw_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Returns the token's index in the batch.
  int add(llama_token token, llama_pos pos, llama_seq_id seq, bool logits) {
    if (static_cast<std::size_t>(raw_.n_tokens) >= local::kBatchCapacity)
      fail("trop de jetons pour un lot du modèle local ({} au plus)", local::kBatchCapacity);
    int i = raw_.n_tokens++;
    raw_.token[i] = token;
    raw_.pos[i] = pos;
    raw_.n_seq_id[i] = 1;
    raw_.seq_id[i][0] = seq;
    // Only a token flagged here gets a row of logits that logits_at can read after the decode.
    raw_.logits[i] = logits;
    return i;
  }
  // The arrays stay allocated; the next add overwrites them from index 0.
  void clear() { raw_.n_tokens = 0; }
  int size() const { return raw_.n_tokens; }
  const llama_batch& raw() const { return raw_; }

 private:
  llama_batch raw_;
};

void decode(llama_context* ctx, const Batch& batch) {
  forget_library_error();
  int rc = llama_decode(ctx, batch.raw());
  // Any code but 0 counts as failure, the positive ones included, which the library uses for
  // milder cases such as finding no room for the batch.
  if (rc != 0)
    library_failure(fmt::format("le modèle local n'a pas pu évaluer le texte ({})", rc));
}

// The span points into the context's own memory, and the next decode overwrites it: use it or copy
// it before then.
std::span<const float> logits_at(llama_context* ctx, const llama_vocab* vocab, int index) {
  forget_library_error();
  const float* row = llama_get_logits_ith(ctx, index);
  if (!row) library_failure("le modèle local n'a pas donné de logits");
  return {row, static_cast<std::size_t>(llama_vocab_n_tokens(vocab))};
}

// `special` sets two things at once: whether the model's start tokens are added and whether
// control tokens written in the text are recognised. Prompts need both; a label continues a prompt
// and must have neither.
std::vector<llama_token> tokenize(const llama_vocab* vocab, std::string_view text, bool special) {
  std::vector<llama_token> tokens(text.size() + 8);
  for (;;) {
    std::int32_t n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()),
                                    tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                    special, special);
    // Tested before the negation below, since this value has no positive counterpart in 32 bits.
    if (n == std::numeric_limits<std::int32_t>::min())
      fail("texte trop long pour le modèle local");
    if (n >= 0) {
      tokens.resize(static_cast<std::size_t>(n));
      return tokens;
    }
    // A negative result is the room needed: -20 means 20 tokens, and the next round fits.
    tokens.resize(static_cast<std::size_t>(-n));
  }
}

// Control tokens give no text here (the last argument). A piece may hold only part of a UTF-8
// character, so callers join the bytes before decoding them.
std::string piece(const llama_vocab* vocab, llama_token token) {
  std::string out(32, '\0');
  for (;;) {
    std::int32_t n = llama_token_to_piece(vocab, token, out.data(),
                                          static_cast<std::int32_t>(out.size()), 0, false);
    if (n >= 0) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(static_cast<std::size_t>(-n));
  }
}

// The chat template takes C strings, so a NUL would silently cut the text there.
void check_no_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) fail("texte avec un octet nul");
}

}  // namespace

namespace local {

int thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, not those of the machine. One CPU gives 2 threads, 16
  // give 8, and 4 is used when the count is not known.
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) return 4;
  return std::clamp(n, 2, 8);
}

std::string clean_completion(std::string_view bytes) {
  // Made valid first, because a completion stopped by its token limit may end in the middle of a
  // character.
  std::string text = utf8_lossy(bytes);
  // What follows the last end marker is the answer. Without a marker the whole text is kept.
  if (auto end = text.rfind(kThinkEnd); end != std::string::npos)
    text.erase(0, end + kThinkEnd.size());
  return trim(text);
}

std::vector<float> log_softmax(std::span<const float> logits) {
  // Subtracting the largest logit keeps exp at 1 or below, so large logits cannot overflow. For
  // {2, 2}: m is 2, sum is 2, shift is 2.693 and both results are -0.693, the log of one half.
  float m = -std::numeric_limits<float>::infinity();
  for (float l : logits) m = std::max(m, l);
  float sum = 0.0f;
  for (float l : logits) sum += std::exp(l - m);
  const float shift = m + std::log(sum);
  std::vector<float> out(logits.size());
  for (std::size_t k = 0; k < logits.size(); ++k) out[k] = logits[k] - shift;
  return out;
}

std::vector<float> softmax(std::span<const float> scores) {
  float k = -std::numeric_limits<float>::infinity();
  for (float s : scores) k = std::max(k, s);
  std::vector<float> out(scores.size());
  float sum = 0.0f;
  // Scores of -1 and -2 become 1 and 0.368, and after the division by 1.368 they are 0.731 and
  // 0.269.
  for (std::size_t i = 0; i < scores.size(); ++i) sum += out[i] = std::exp(scores[i] - k);
  for (float& p : out) p /= sum;
  return out;
}

}  // namespace local

LocalModel::Backend LocalModel::Backend::acquire() {
  // The atomic exchange lets just one caller through. A second load fails at once instead of
  // waiting, so the old model must be gone before a new one is loaded.
  if (backend_held.exchange(true)) fail("un autre modèle local est encore en mémoire");
  llama_backend_init();
  return Backend();
}

LocalModel::Backend::~Backend() {
  if (!held_) return;
  // The library is shut down before the flag is lifted, so that another acquire cannot start it in
  // the middle of this.
  llama_backend_free();
  backend_held = false;
}

LocalModel::LocalModel(Backend backend, llama_model* model, bool no_think)
    : backend_(std::move(backend)), model_(model), no_think_(no_think) {}

LocalModel::LocalModel(LocalModel&& other) noexcept
    : backend_(std::move(other.backend_)),
      model_(std::exchange(other.model_, nullptr)),
      no_think_(other.no_think_) {}

LocalModel::~LocalModel() {
  // The destructor's body runs before the members are destroyed, so the model is freed while
  // backend_ still holds the library.
  if (model_) llama_model_free(model_);
}

LocalModel LocalModel::load(const std::filesystem::path& path, bool no_think) {
  llama_log_set(silent_log, nullptr);
  // A local until the model is there: if loading throws, its destructor gives the backend back and
  // a later load can try again.
  Backend backend = Backend::acquire();
  forget_library_error();
  llama_model* model = llama_model_load_from_file(path.c_str(), llama_model_default_params());
  if (!model) library_failure("chargement de " + path.string());
  return LocalModel(std::move(backend), model, no_think);
}

// The caller owns the result; score and complete wrap it in a ContextPtr at once.
llama_context* LocalModel::context(std::uint32_t sequences) const {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = local::kContextLength;
  // Matches the capacity of Batch, so a full one is accepted in a single decode.
  params.n_batch = static_cast<std::uint32_t>(local::kBatchCapacity);
  params.n_seq_max = sequences;
  params.n_threads = params.n_threads_batch = local::thread_count();
  forget_library_error();
  llama_context* ctx = llama_init_from_model(model_, params);
  if (!ctx) library_failure("le modèle local n'a pas pu créer son contexte");
  return ctx;
}

std::string LocalModel::prompt(std::string_view system, std::string_view user) const {
  const char* tmpl = llama_model_chat_template(model_, nullptr);
  if (!tmpl) fail("le modèle local n'a pas de modèle de conversation");
  std::string user_text(user);
  if (no_think_) user_text += local::kNoThinkSuffix;
  std::string system_text(system);
  check_no_nul(system_text);
  check_no_nul(user_text);
  const llama_chat_message messages[] = {{"system", system_text.c_str()},
                                         {"user", user_text.c_str()}};
  // A first guess at the size: texts of 100 and 50 bytes get 556. The template call returns the
  // length it needs, so a longer result takes one more round.
  std::string out(2 * (system_text.size() + user_text.size()) + 256, '\0');
  for (;;) {
    // The `true` ends the prompt with the opening of the assistant's turn, so that the next token
    // belongs to the answer.
    std::int32_t n = llama_chat_apply_template(tmpl, messages, 2, true, out.data(),
                                               static_cast<std::int32_t>(out.size()));
    if (n < 0) fail("le modèle de conversation du modèle local n'a pas pu s'appliquer");
    if (static_cast<std::size_t>(n) <= out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(static_cast<std::size_t>(n));
  }
}

std::string LocalModel::score_prompt(std::string_view system, std::string_view user) const {
  std::string text = prompt(system, user);
  // Scoring reads the tokens right after the prompt, so the thinking part must already be behind
  // them. complete leaves this out and lets clean_completion cut the thoughts.
  if (no_think_) text += local::kEmptyThink;
  return text;
}

std::vector<std::int32_t> LocalModel::tokenize_prompt(std::string_view text) const {
  return tokenize(llama_model_get_vocab(model_), text, true);
}

std::vector<float> LocalModel::score(std::string_view system, std::string_view user,
                                     std::span<const std::string> labels) const {
  if (labels.empty()) return {};
  const llama_vocab* vocab = llama_model_get_vocab(model_);
  const std::string text = score_prompt(system, user);
  const auto sequences = static_cast<std::uint32_t>(labels.size());
  // One sequence per label, so that all labels can be decoded side by side.
  ContextPtr ctx(context(sequences));

  const std::vector<llama_token> prompt_tokens = tokenize_prompt(text);
  const auto p = static_cast<llama_pos>(prompt_tokens.size());
  if (p == 0) fail("invite vide pour le modèle local");
  Batch batch(static_cast<int>(sequences));
  // Only the last prompt token needs logits: they predict the first token of a label.
  for (llama_pos k = 0; k < p; ++k) batch.add(prompt_tokens[k], k, 0, k == p - 1);
  decode(ctx.get(), batch);
  // log_softmax copies the values, which the second decode would otherwise overwrite.
  const std::vector<float> first = local::log_softmax(logits_at(ctx.get(), vocab, p - 1));

  std::vector<std::vector<llama_token>> label_tokens;
  for (const auto& label : labels) {
    label_tokens.push_back(tokenize(vocab, label, false));
    // The sum below reads a label's first token without checking that there is one.
    if (label_tokens.back().empty()) fail("étiquette sans jeton : {}", label);
  }

  // Every label continues its own copy of the decoded prompt; all of them in one decode.
  batch.clear();
  llama_memory_t memory = llama_get_memory(ctx.get());
  std::vector<std::vector<int>> at(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto seq = static_cast<llama_seq_id>(i);
    if (i > 0) {
      // Label 0 goes on in sequence 0, where the prompt was decoded. The copies are made before
      // any label token is decoded, so they hold the prompt alone; the position check makes sure
      // that it is all there.
      llama_memory_seq_cp(memory, 0, seq, -1, -1);
      if (llama_memory_seq_pos_max(memory, seq) != p - 1)
        fail("le modèle local n'a pas pu copier l'invite");
    }
    for (std::size_t j = 0; j < label_tokens[i].size(); ++j)
      at[i].push_back(batch.add(label_tokens[i][j], p + static_cast<llama_pos>(j), seq, true));
  }
  decode(ctx.get(), batch);

  std::vector<float> scores(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // A row of logits predicts the token after it, so a label of tokens a, b, c scores first[a] +
    // row(a)[b] + row(b)[c]. Adding logs multiplies the probabilities.
    float s = first[label_tokens[i][0]];
    for (std::size_t j = 1; j < label_tokens[i].size(); ++j)
      s += local::log_softmax(logits_at(ctx.get(), vocab, at[i][j - 1]))[label_tokens[i][j]];
    scores[i] = s;
  }
  // The result follows the order of the labels and sums to 1 over them alone: it tells which label
  // fits best, not how likely the model is to write it.
  return local::softmax(scores);
}

std::string LocalModel::complete(std::string_view system, std::string_view user,
                                 std::size_t max_tokens) const {
  const llama_vocab* vocab = llama_model_get_vocab(model_);
  const std::string text = prompt(system, user);
  ContextPtr ctx(context(1));
  const std::vector<llama_token> prompt_tokens = tokenize_prompt(text);
  const auto p = static_cast<llama_pos>(prompt_tokens.size());
  // Checked before decoding, so a completion cannot run out of room halfway.
  if (prompt_tokens.size() + max_tokens > local::kCompletionBudget)
    fail("prompt trop long pour le modèle local");
  if (p == 0) fail("invite vide pour le modèle local");

  Batch batch(1);
  for (llama_pos k = 0; k < p; ++k) batch.add(prompt_tokens[k], k, 0, k == p - 1);
  decode(ctx.get(), batch);
  // Greedy takes the likeliest token each time, with no random choice.
  std::unique_ptr<llama_sampler, SamplerFree> sampler(llama_sampler_init_greedy());
  if (max_tokens == 0) return "";

  std::string bytes;
  for (std::size_t n = 0; n < max_tokens;) {
    // The last index of the batch just decoded: p - 1 after the prompt, then 0, as later batches
    // hold a single token.
    llama_token token = llama_sampler_sample(sampler.get(), ctx.get(), batch.size() - 1);
    if (llama_vocab_is_eog(vocab, token)) break;
    bytes += piece(vocab, token);
    if (++n == max_tokens) break;  // the last token's successor is never read
    batch.clear();
    // n has already been raised, so the first token written goes to position p and the second to p
    // + 1.
    batch.add(token, p + static_cast<llama_pos>(n - 1), 0, true);
    decode(ctx.get(), batch);
  }
  return local::clean_completion(bytes);
}

}  // namespace pelko
