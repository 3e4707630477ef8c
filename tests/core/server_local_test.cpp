// The local model's methods over the request gate: the choice of model, with its download from
// a loopback stand-in of the model hub through a test table, and completions by a
// deterministic tiny model. The binary runs in a network namespace that has only loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "core/core.hpp"
#include "support/netns.hpp"
#include "support/rpc_gate.hpp"
#include "support/skills_server.hpp"
#include "support/tiny_model.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::error;
using State = LocalStatus::State;

// Every position predicts "▁STATUS": a completion of n tokens is n words "STATUS".
const fs::path& tiny() {
  static const fs::path path = test::cached_tiny_model("status", test::predicting("\u2581STATUS"));
  return path;
}

std::size_t words(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string word; in >> word; ++n) EXPECT_EQ(word, "STATUS");
  return n;
}

struct LocalMethods : testing::Test {
  std::optional<test::SkillsServerStandIn> hub{std::in_place};
  std::optional<test::Gate> gate;

  void SetUp() override {
    if (auto why = test::network_isolation_missing()) GTEST_SKIP() << *why;
    gate.emplace();
    gate->session = server::Session::trusted("Desktop");
    // Completions of a thousand tokens may be slow on a loaded machine, and the time limit of
    // a job is not what these tests are about.
    local().job_timeout = std::chrono::minutes(10);
    gate->patience = std::chrono::minutes(10);
    for (ModelSpec& row : gate->core.inner().local.models) {
      row.url = hub->url() + "/" + row.file;
      row.size = fs::file_size(tiny());
    }
  }
  void TearDown() override {
    if (!gate) return;
    // Whatever a run still does ends before the core goes, and the model with it.
    EXPECT_TRUE(eventually([&] { return local().run_life.try_lock().has_value(); }));
    local().model.reset();
    gate.reset();
  }

  Local& local() { return gate->core.inner().local; }
  const ModelSpec& row(const std::string& id) {
    for (const ModelSpec& r : local().models)
      if (r.id == id) return r;
    throw std::runtime_error("no row " + id);
  }
  Json complete(Json params) { return gate->result("local.complete", std::move(params))["text"]; }
  bool status_is(const LocalStatus& wanted) {
    return eventually([&] { return gate->core.local_status() == wanted; });
  }
};

TEST_F(LocalMethods, ChoiceRefusalsAndNoModelYet) {
  test::Gate& g = *gate;
  EXPECT_EQ(g.failure("local.complete", {{"text", "x"}}),
            error(-32002, "le modèle local n'est pas prêt"));
  EXPECT_EQ(g.failure("local.set", {{"model", "gpt"}}), error(-32603, "modèle inconnu : gpt"));
  EXPECT_EQ(g.failure("local.set", Json::object()), error(-32602, "missing field `model`"));
  EXPECT_EQ(g.failure("local.complete", Json::array()),
            error(-32602, "invalid length 1, expected struct CompleteParams with 3 elements"));
  EXPECT_EQ(g.core.state()->registry.preferences.local_model, "gemma-3-1b");  // unchanged
  EXPECT_EQ(g.result("local.set", {{"model", "off"}}), true);
  EXPECT_EQ(g.core.local_status(), LocalStatus::off());
  EXPECT_EQ(g.core.state()->registry.preferences.local_model, "off");
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(LocalMethods, NotReadyWhileItDownloads) {
  test::Gate& g = *gate;
  // One byte of ten, then the hub says nothing more for a long while.
  hub->rules(Json::array({{{"path", "/" + row("gemma-3-1b").file},
                           {"chunks", {{{"data", "a"}, {"pause_ms", 120000}}}},
                           {"length", 10}}}));
  EXPECT_EQ(g.result("local.set", {{"model", "gemma-3-1b"}}), true);
  ASSERT_TRUE(status_is(LocalStatus::downloading("Gemma 3 1B", 10)));
  EXPECT_EQ(g.failure("local.complete", {{"text", "x"}}),
            error(-32002, "le modèle local n'est pas prêt"));
  hub.reset();  // the download breaks off
  EXPECT_TRUE(eventually([&] { return g.core.local_status().state == State::Error; }));
  EXPECT_EQ(g.failure("local.complete", {{"text", "x"}}),
            error(-32002, "le modèle local n'est pas prêt"));
}

TEST_F(LocalMethods, CompletionsOfTheReadyModel) {
  test::Gate& g = *gate;
  hub->rules(Json::array({{{"path", "/" + row("qwen3-0.6b").file}, {"file", tiny().string()}}}));
  EXPECT_EQ(g.result("local.set", {{"model", "qwen3-0.6b"}}), true);
  ASSERT_TRUE(status_is(LocalStatus::ready("Qwen3 0.6B")));
  EXPECT_EQ(hub->request_lines(), std::vector<std::string>{"GET /" + row("qwen3-0.6b").file});

  struct Case {
    Json params;
    std::size_t words;
  } cases[] = {
      {{{"text", "x"}, {"maxTokens", 5000}}, 1000},  // lowered to the most allowed
      {{{"text", "x"}}, 200},
      {{{"system", "Sois bref."}, {"text", "x"}, {"maxTokens", 3}}, 3},
      {{{"text", "x"}, {"maxTokens", 0}}, 0},
      {Json::array({"Sois bref.", "x", 3}), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(words(complete(c.params)), c.words) << c.params;
  EXPECT_EQ(complete({{"text", "x"}, {"maxTokens", 2}}), "STATUS STATUS");

  // A job that fails is no answer.
  EXPECT_EQ(g.failure("local.complete", {{"text", std::string("a\0b", 3)}}),
            error(-32002, "le modèle local n'a pas répondu"));
  EXPECT_EQ(g.failure("local.complete", {{"system", "S"}}),
            error(-32602, "missing field `text`"));
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
  pelko::test::isolate_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
