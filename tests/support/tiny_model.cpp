#include "support/tiny_model.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include "core/base/error.hpp"

extern char** environ;

namespace pelko::test {

int run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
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
  if (run_program(argv) != 0) fail("make_tiny_llama.py failed for {}", path.string());
}

}  // namespace pelko::test
