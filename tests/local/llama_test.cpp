// llama.cpp as linked into Pelko: a tiny random-weight model written by the fixture generator is
// loaded, tokenized and evaluated through the C API.
#include <llama-cpp.h>
#include <llama.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "support/tiny_model.hpp"

namespace {

using pelko::test::TempDir;

// llama.cpp is chatty at info level; warnings and errors still show when something goes wrong.
void quiet_log(ggml_log_level level, const char* text, void*) {
  // A continuation chunk carries no severity of its own, so it takes the level of the message it
  // continues. Keeping that level in a static lets a warning printed in several chunks come out
  // whole, and an info message stay hidden to its end.
  static ggml_log_level last = GGML_LOG_LEVEL_NONE;
  if (level != GGML_LOG_LEVEL_CONT) last = level;
  if (last >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
}

// The model is written and loaded once for the suite and shared read-only by the tests. Each
// evaluation builds its own context, so no KV cache carries over from one check to the next.
class Llama : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
    dir_ = new TempDir();
    const auto path = dir_->path() / "tiny.gguf";
    ASSERT_NO_THROW(pelko::test::write_tiny_model(path));
    model_.reset(llama_model_load_from_file(path.c_str(), llama_model_default_params()));
    ASSERT_NE(model_, nullptr) << "llama.cpp rejected " << path;
  }

  static void TearDownTestSuite() {
    // The model must be freed while the backend is still up, so llama_backend_free() comes last.
    model_.reset();
    delete dir_;
    llama_backend_free();
  }

  // Stops the test when the suite's setup left no model, before a helper hands a null one to
  // llama.cpp.
  void SetUp() override { ASSERT_NE(model_, nullptr); }

  static const llama_vocab* vocab() { return llama_model_get_vocab(model_.get()); }

  static std::vector<llama_token> tokenize(const std::string& text, bool parse_special = false) {
    // Byte fallback yields at most one token per byte; the two extra places are for the BOS and
    // the space prefix. "héllo" is 6 bytes, so the buffer holds 8, and 7 are used.
    std::vector<llama_token> tokens(text.size() + 2);
    int n = llama_tokenize(vocab(), text.data(), int(text.size()), tokens.data(), int(tokens.size()),
                           true, parse_special);
    EXPECT_GE(n, 0) << "token buffer too small for " << text;
    tokens.resize(std::max(n, 0));
    return tokens;
  }

  static std::string piece(llama_token token) {
    char buf[64];
    // The last argument renders special tokens as text, which is how the BOS shows up as "<s>".
    int n = llama_token_to_piece(vocab(), token, buf, sizeof buf, 0, true);
    return n < 0 ? "<too long>" : std::string(buf, n);
  }

  static std::string detokenize(const std::vector<llama_token>& tokens) {
    std::string text(256, '\0');
    int n = llama_detokenize(vocab(), tokens.data(), int(tokens.size()), text.data(), int(text.size()),
                             true, false);
    text.resize(std::max(n, 0));
    return text;
  }

  // Logits after the last token, from a fresh context fed `step` tokens per decode call.
  static std::vector<float> last_logits(std::vector<llama_token> tokens, size_t step) {
    auto params = llama_context_default_params();
    params.n_ctx = 64;
    params.n_batch = 64;
    params.n_threads = params.n_threads_batch = 2;
    llama_context_ptr ctx(llama_init_from_model(model_.get(), params));
    if (!ctx) {
      ADD_FAILURE() << "no context";
      return {};
    }
    // Ten tokens with a step of 4 go in as 4, 4 and 2. The batch gives no positions, so each call
    // continues where the context's cache stopped, and only its last token gets logits.
    for (size_t i = 0; i < tokens.size(); i += step) {
      const int n = int(std::min(step, tokens.size() - i));
      if (llama_decode(ctx.get(), llama_batch_get_one(tokens.data() + i, n)) != 0) {
        ADD_FAILURE() << "decode failed at token " << i;
        return {};
      }
    }
    const float* logits = llama_get_logits_ith(ctx.get(), -1);
    // Copied because the logits belong to the context, which is freed on return.
    return std::vector<float>(logits, logits + llama_vocab_n_tokens(vocab()));
  }

  static float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float d = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
  }

  static inline TempDir* dir_ = nullptr;
  static inline llama_model_ptr model_;
};

TEST_F(Llama, TokenizerMergesWordsFallsBackToBytesAndRoundTrips) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // The tokenizer puts a space before the text, hence " hello". "é" has no token here and falls
  // back to its two UTF-8 bytes.
  const Case cases[] = {
      {"hello world", {"<s>", " hello", " world"}},
      {"héllo", {"<s>", " h", "\xC3", "\xA9", "l", "l", "o"}},
      {"", {"<s>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tokens = tokenize(c.text);
    std::vector<std::string> pieces;
    for (auto t : tokens) pieces.push_back(piece(t));
    EXPECT_EQ(pieces, c.pieces);
    // As generated text comes back: without the BOS, whose removal keeps the space prefix.
    EXPECT_EQ(detokenize({tokens.begin() + 1, tokens.end()}), c.text);
  }
  // Chat markers are single control tokens only when special parsing is asked for.
  const auto marker = tokenize("<|im_start|>", true);
  // The BOS and the marker.
  ASSERT_EQ(marker.size(), 2u);
  EXPECT_TRUE(llama_vocab_is_control(vocab(), marker[1]));
  EXPECT_GT(tokenize("<|im_start|>", false).size(), 2u);
}

TEST_F(Llama, EvaluationGivesFiniteLogitsThatDependOnTheInputAndNotOnBatching) {
  const auto hello = tokenize("hello world is a test");
  const auto batched = last_logits(hello, hello.size());
  ASSERT_EQ(batched.size(), size_t(llama_vocab_n_tokens(vocab())));
  EXPECT_TRUE(std::all_of(batched.begin(), batched.end(), [](float x) { return std::isfinite(x); }));
  const auto [lo, hi] = std::minmax_element(batched.begin(), batched.end());
  EXPECT_GT(*hi - *lo, 1e-3f) << "flat logits: the weights were not used";

  // Token by token goes through the KV cache; the result must match one batch.
  EXPECT_LT(max_difference(last_logits(hello, 1), batched), 1e-3f);
  EXPECT_LT(max_difference(last_logits(hello, hello.size()), batched), 1e-5f);
  // Step 1 stayed within 1e-3 of the single batch above, so a larger gap here comes from the text,
  // not from the batching.
  EXPECT_GT(max_difference(last_logits(tokenize("the model is code"), 4), batched), 1e-3f);
}

}  // namespace
