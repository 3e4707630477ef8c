/*
 * Converts system clock readings to unsigned milliseconds; negative ones become 0 first, since the
 * cast would wrap them around.
 */
#include "core/base/time.hpp"

namespace pelko {

std::uint64_t to_ms(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return to_ms(std::chrono::system_clock::now()); }

}  // namespace pelko
