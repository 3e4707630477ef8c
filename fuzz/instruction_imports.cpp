// A repository's instruction file (CLAUDE.md and what it imports), as a session start reads
// the paths it imports.
#include "core/instructions.hpp"
#include "fuzz/fuzz.hpp"

using namespace pelko;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  instructions::imports(fuzz::bytes(data, size));  // never fails
  return 0;
}
