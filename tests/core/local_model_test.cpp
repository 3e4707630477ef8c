// The local model engine over tiny models: deterministic ones whose every prediction is known,
// and a random one checked against plain decoding through the library's C API.
#include <llama.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/local_model.hpp"
#include "support/errors.hpp"
#include "support/temp.hpp"
#include "support/tiny_model.hpp"

namespace pelko {
namespace {

using test::TempDir;
using test::TinyModel;

// The order matters: scores come back in label order, so index 1 is STATUS, the token that the
// "status" model favours.
const std::vector<std::string> kLabels = {"STOP", "STATUS", "REQUEST"};

class Engine : public testing::Test {
 protected:
  static std::filesystem::path random() { return test::cached_tiny_model("random"); }
  // The logit is part of the cache name, "status-5.000000" for 5.0, so models built with different
  // logits do not share a file. U+2581 is the mark SentencePiece vocabularies use for a leading
  // space.
  static std::filesystem::path status(double logit = 5.0) {
    return test::cached_tiny_model("status-" + std::to_string(logit),
                                   test::predicting("\u2581STATUS", logit));
  }
  static std::filesystem::path eos() {
    return test::cached_tiny_model("eos", test::predicting("</s>"));
  }
};

// log(sum(exp)) of the deterministic model's logits: one token at `logit`, the rest at 0.
float log_total(const LocalModel& m, float logit) {
  // The other n - 1 tokens have logit 0 and add exp(0) = 1 each, so the sum is exp(logit) + n - 1.
  int n = llama_vocab_n_tokens(llama_model_get_vocab(m.raw()));
  return std::log(std::exp(logit) + float(n - 1));
}

TEST_F(Engine, DeterministicModelGivesKnownProbabilitiesAndGreedyText) {
  LocalModel m = LocalModel::load(status(5.0), false);
  auto p = m.score("Sort.", "Message: \"Ça avance ?\"\nLabel:", kLabels);
  // Each label is a single token, so the log total is common to all three scores and cancels out.
  // STATUS gets e^5 / (e^5 + 2), about 0.987, and the two others about 0.007 each.
  const float e5 = std::exp(5.0f);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NEAR(p[0], 1 / (e5 + 2), 1e-4);
  EXPECT_NEAR(p[1], e5 / (e5 + 2), 1e-4);
  EXPECT_FLOAT_EQ(p[0], p[2]) << "equal scores, equal probabilities";

  // A two-token label pays for both of its tokens.
  auto two = m.score("Sort.", "x", std::vector<std::string>{"STATUS", "hello world"});
  const float lt = log_total(m, 5.0f);
  // Here the total does not cancel. STATUS costs one token, 5 - lt, while "hello world" costs two
  // tokens of logit 0, so -2 * lt.
  const float s_status = 5.0f - lt, s_hello = -2 * lt;
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(two[1], std::exp(s_hello) / (std::exp(s_status) + std::exp(s_hello)), 1e-4);

  EXPECT_EQ(m.score("Sort.", "x", std::vector<std::string>{"REQUEST"}),
            std::vector<float>{1.0f});
  EXPECT_EQ(m.complete("Sort.", "x", 4), "STATUS STATUS STATUS STATUS");
  EXPECT_EQ(m.complete("Sort.", "x", 0), "");
}

TEST_F(Engine, LabelsScoreAsThePromptFollowedByEachLabelInAFreshContext) {
  LocalModel m = LocalModel::load(random(), false);
  const std::vector<std::string> labels = {"STOP", "STATUS", "hello world", "the model"};
  const std::string system = "You sort messages.", user = "Message: \"hello\"\nLabel:";
  auto got = m.score(system, user, labels);

  const llama_vocab* vocab = llama_model_get_vocab(m.raw());
  // Built from the same prompt text that `score()` uses, so the two computations differ only in
  // how they evaluate it.
  const auto prompt = m.tokenize_prompt(m.score_prompt(system, user));
  std::vector<float> scores;
  for (const auto& label : labels) {
    std::vector<llama_token> label_tokens(16);
    // No special tokens are added, as the label continues the prompt and a start token in the
    // middle would change the scores. A negative result, which means the 16 slots were too few,
    // fails the assertion below.
    int n = llama_tokenize(vocab, label.data(), int(label.size()), label_tokens.data(), 16,
                           false, false);
    ASSERT_GT(n, 0);
    label_tokens.resize(n);
    std::vector<llama_token> all = prompt;
    all.insert(all.end(), label_tokens.begin(), label_tokens.end());

    // A new context for each label, so nothing cached from one label can influence the next.
    auto params = llama_context_default_params();
    params.n_ctx = 512;
    params.n_batch = 512;
    std::unique_ptr<llama_context, decltype(&llama_free)> ctx(
        llama_init_from_model(m.raw(), params), llama_free);
    llama_batch batch = llama_batch_init(int(all.size()), 0, 1);
    for (size_t k = 0; k < all.size(); ++k) {
      batch.token[k] = all[k];
      batch.pos[k] = int(k);
      batch.n_seq_id[k] = 1;
      batch.seq_id[k][0] = 0;
      // Asks for logits at each position; by default the rows needed below might not be kept.
      batch.logits[k] = true;
    }
    batch.n_tokens = int(all.size());
    ASSERT_EQ(llama_decode(ctx.get(), batch), 0);
    float s = 0;
    for (size_t j = 0; j < label_tokens.size(); ++j) {
      // The row at one position predicts the token after it. With a 10-token prompt, the first
      // label token is judged by row 9 and the second by row 10.
      const float* row = llama_get_logits_ith(ctx.get(), int(prompt.size() + j - 1));
      s += local::log_softmax({row, size_t(llama_vocab_n_tokens(vocab))})[label_tokens[j]];
    }
    llama_batch_free(batch);
    scores.push_back(s);
  }
  auto want = local::softmax(scores);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << labels[i];
}

TEST_F(Engine, PromptsFollowTheModelsTemplateAndTheReasoningSwitch) {
  const std::string plain =
      "<|im_start|>system\nS \"é\"<|im_end|>\n<|im_start|>user\nU<|im_end|>\n"
      "<|im_start|>assistant\n";
  const std::string no_think =
      "<|im_start|>system\nS \"é\"<|im_end|>\n<|im_start|>user\nU /no_think<|im_end|>\n"
      "<|im_start|>assistant\n";
  {
    // The braces end this model's life before the next load, which would be refused while another
    // model is in memory.
    LocalModel m = LocalModel::load(eos(), false);
    EXPECT_EQ(m.prompt("S \"é\"", "U"), plain);
    EXPECT_EQ(m.score_prompt("S \"é\"", "U"), plain);
  }
  LocalModel m = LocalModel::load(eos(), true);
  EXPECT_EQ(m.prompt("S \"é\"", "U"), no_think);
  // With reasoning switched off, the scoring prompt also carries an empty, closed think block, so
  // that the label comes directly after it.
  EXPECT_EQ(m.score_prompt("S \"é\"", "U"), no_think + "<think>\n\n</think>\n\n");
  // The explicit length 3 keeps the zero byte; built from the literal alone, the string would end
  // at "a".
  EXPECT_EQ(test::display_of([&] { m.prompt(std::string("a\0b", 3), "U"); }),
            "texte avec un octet nul");
  EXPECT_EQ(test::display_of([&] { m.complete("S", std::string("a\0b", 3), 1); }),
            "texte avec un octet nul");
}

TEST_F(Engine, ACompletionEndsAtTheFirstEndOfGenerationAndWithinItsBudget) {
  LocalModel m = LocalModel::load(eos(), false);
  EXPECT_EQ(m.complete("S", "U", 50), "");
  const size_t p = m.tokenize_prompt(m.prompt("S", "U")).size();
  // Also keeps the unsigned subtraction below from wrapping around.
  ASSERT_LT(p, 4095u);
  // The limit applies to prompt plus budget: 4095 together is accepted, 4096 refused. With a
  // 20-token prompt that means 4075 and 4076. This model ends at once, so the refusal comes from
  // the requested budget and not from the text produced.
  EXPECT_EQ(test::display_of([&] { m.complete("S", "U", 4095 - p); }), "no error");
  EXPECT_EQ(test::display_of([&] { m.complete("S", "U", 4096 - p); }),
            "prompt trop long pour le modèle local");
}

TEST_F(Engine, OverLongPromptsFailCleanly) {
  LocalModel m = LocalModel::load(random(), false);
  std::string words;
  // 2000 tokens fit the batch limit of 4096 but not a third of the context, so the evaluation
  // itself fails. The 2200 words added below bring the total to 4200, which is refused for the
  // batch size instead.
  for (int i = 0; i < 2000; ++i) words += "hello ";  // one token a word
  // Each of the three label sequences owns about a third of the context.
  std::string error = test::display_of([&] { m.score("S", words, kLabels); });
  EXPECT_EQ(error.rfind("le modèle local n'a pas pu évaluer le texte (", 0), 0u) << error;
  for (int i = 0; i < 2200; ++i) words += "world ";
  EXPECT_EQ(test::display_of([&] { m.score("S", words, kLabels); }),
            "trop de jetons pour un lot du modèle local (4096 au plus)");
  EXPECT_EQ(test::display_of([&] { m.complete("S", words, 1); }),
            "prompt trop long pour le modèle local");
  // The model still works afterwards.
  EXPECT_EQ(m.score("S", "U", std::vector<std::string>{"STOP"}), std::vector<float>{1.0f});
}

TEST_F(Engine, OneModelHoldsTheBackendUntilItsLastHandleGoes) {
  auto first = std::make_shared<LocalModel>(LocalModel::load(eos(), false));
  // While this second handle exists, resetting the first one does not free the model, so the next
  // load must be refused.
  auto job = first;  // a job still running with it
  first.reset();
  EXPECT_EQ(test::display_of([] { LocalModel::load(eos(), false); }),
            "un autre modèle local est encore en mémoire");
  job.reset();
  // The loaded model is a temporary destroyed at once, which leaves the backend free for the loads
  // that follow.
  EXPECT_EQ(test::display_of([] { LocalModel::load(eos(), false); }), "no error");

  // A failed load gives the library's reason and leaves the backend free.
  TempDir dir;
  test::write_text(dir / "broken.gguf", "not a model");
  const std::string error = test::display_of([&] { LocalModel::load(dir / "broken.gguf", false); });
  const std::string prefix = "chargement de " + (dir / "broken.gguf").string() + ": ";
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_GT(error.size(), prefix.size()) << "the library's reason is kept";
  EXPECT_EQ(test::display_of([] { LocalModel::load(eos(), false); }), "no error");
}

TEST(CleanCompletion, KeepsWhatFollowsTheLastReasoningEndTrimmedAndValid) {
  struct Case {
    std::string bytes, text;
  };
  // Text is kept only from after the last "</think>", and a cut-off marker such as "</thin" stays
  // as ordinary text. The lone byte C3 starts an unfinished UTF-8 character and becomes U+FFFD.
  // Trimming also covers Unicode blanks, here an em space and a no-break space.
  const Case cases[] = {
      {"  Bonjour.\n", "Bonjour."},
      {"<think>a</think> x </think>\n Réponse ", "Réponse"},
      {"<think>pensée</think>", ""},
      {"sans marque </thin", "sans marque </thin"},
      {"coupé \xC3", "coupé \xEF\xBF\xBD"},
      {"\xE2\x80\x83" "espace\xC2\xA0", "espace"},
  };
  for (const auto& c : cases) EXPECT_EQ(local::clean_completion(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace pelko
