/*
 * Writes model files by running a Python generator as a child process. `write_tiny_model` turns
 * the options into arguments for `run_program` and throws on any non-zero result;
 * `cached_tiny_model` goes through it only when its file is missing.
 */
#include "support/tiny_model.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include "core/base/error.hpp"
#include "support/temp.hpp"

extern char** environ;

namespace pelko::test {

int run_program(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
  std::vector<char*> args;
  // The pointers lead into the strings of `argv` and `env_texts`, so neither vector may change
  // before the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_texts(extra_env);
  std::vector<char*> env;
  for (auto& e : env_texts) env.push_back(e.data());
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the program must be given by its path.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TinyModel predicting(std::string piece, double logit) {
  TinyModel m;
  m.predict = std::move(piece);
  m.logit = logit;
  return m;
}

void write_tiny_model(const std::filesystem::path& path, const TinyModel& options) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   PELKO_SOURCE_DIR "/tests/fixtures/make_tiny_llama.py",
                                   path.string(), "--seed", std::to_string(options.seed)};
  if (options.predict) {
    argv.insert(argv.end(), {"--predict", *options.predict, "--logit",
                             fmt::format("{}", options.logit)});
  }
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  if (run_program(argv, {"PELKO_LLAMA_SOURCE=" PELKO_LLAMA_SOURCE}) != 0)
    fail("make_tiny_llama.py failed for {}", path.string());
}

std::filesystem::path cached_tiny_model(const std::string& name, const TinyModel& options) {
  static TempDir dir;
  auto path = dir / (name + ".gguf");
  // The name alone is the key: a second call with the same name and other options gets the first
  // model.
  if (!std::filesystem::exists(path)) write_tiny_model(path, options);
  return path;
}

}  // namespace pelko::test
