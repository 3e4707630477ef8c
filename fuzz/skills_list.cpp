// The skills server's list of skills, versions and current pointers, as a synchronisation
// reads it before deciding what to fetch and what to send.
#include <exception>

#include "core/skills_sync.hpp"
#include "fuzz/fuzz.hpp"

using namespace pelko;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    skills_sync::read_list(json::parse_strict(fuzz::bytes(data, size)));
  } catch (const std::exception&) {
    // An answer it cannot read fails the synchronisation.
  }
  return 0;
}
