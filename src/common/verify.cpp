/*
 * Reports a failed internal check on standard error with its source position, then aborts the
 * process.
 */
#include "common/verify.hpp"

#include <cstdio>
#include <cstdlib>

namespace rilo {

void verify_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "rilo: internal check failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace rilo
