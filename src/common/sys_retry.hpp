#pragma once
// Internal to the syscall layer: retry on EINTR and capture errno at once.

#include <cerrno>
#include <expected>

namespace rilo::sys::detail {

template <class F>
auto retry(F&& f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

inline std::unexpected<int> last_error() { return std::unexpected(errno); }

}  // namespace rilo::sys::detail
