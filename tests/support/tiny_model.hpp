// Test support: small GGUF models written by tests/fixtures/make_tiny_llama.py.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::test {

struct TinyModel {
  int seed = 1;
  // Deterministic: every position predicts this piece ("▁STATUS", "</s>") with `logit`.
  std::optional<std::string> predict;
  double logit = 10.0;
  // Any further options of the generator ("--vocab", "32000").
  std::vector<std::string> extra;
};

// A deterministic model predicting `piece`.
TinyModel predicting(std::string piece, double logit = 10.0);

// Writes the model to `path` (fails the calling test's assertion helpers by throwing).
void write_tiny_model(const std::filesystem::path& path, const TinyModel& options = {});

// The model written once per test process under `name` (in a folder removed at exit).
std::filesystem::path cached_tiny_model(const std::string& name, const TinyModel& options = {});

// Runs a program with arguments, with `extra_env` ("NAME=value") before the environment; its
// exit status, or -1 when it did not start or was killed.
int run_program(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {});

}  // namespace pelko::test
