#include <cstdio>

#include "core/agents_guard.hpp"

int main(int argc, char** argv) {
  // Guard mode first: every tool call of every agent starts this executable.
  if (auto code = pelko::agents::run_guard_if_requested(argc, argv)) return *code;
  std::fprintf(stderr, "Pelko : l'application de bureau n'est pas encore disponible.\n");
  return 0;
}
