// A repository's instruction file (CLAUDE.md and what it imports), as a session start reads
// the paths it imports.
#include "core/base/text.hpp"
#include "core/instructions.hpp"
#include "fuzz/fuzz.hpp"

using namespace pelko;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A file that is not UTF-8 is left out before its imports are read.
  std::string_view text = fuzz::bytes(data, size);
  if (is_utf8(text)) instructions::imports(text);  // never fails
  return 0;
}
