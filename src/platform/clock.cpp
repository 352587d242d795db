/*
 * Gives nanosecond counts from two clocks: wall time can jump when the system clock is set,
 * monotonic time never goes backwards.
 */
#include <chrono>

#include "platform/app.hpp"

namespace rilo::platform {

std::int64_t SystemClock::wall_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t SystemClock::monotonic_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace rilo::platform
