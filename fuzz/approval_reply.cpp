// The reply of the approval endpoint, as the guard reads it before it lets an "ask" command run.
#include <exception>

#include "core/guard_approval.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    pelko::guard::reply_allows(pelko::fuzz::bytes(data, size));
  } catch (const std::exception&) {
    // A reply it cannot read: the guard refuses the command.
  }
  return 0;
}
