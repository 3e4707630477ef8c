// Wall-clock time in milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace pelko {

// Milliseconds of `t` since the epoch, rounded down; 0 before the epoch.
std::uint64_t to_ms(std::chrono::system_clock::time_point t);
// The current time in milliseconds since the Unix epoch (0 before the epoch).
std::uint64_t now_ms();

}  // namespace pelko
