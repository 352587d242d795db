/*
 * Turns a count of seconds into calendar fields with std::chrono, prints them, then appends the
 * fraction and the fixed offset.
 */
#include "common/rfc3339.hpp"

#include <chrono>
#include <cstdio>

namespace rilo {

std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanoseconds) {
  using namespace std::chrono;
  const sys_seconds tp{std::chrono::seconds{seconds}};
  // floor rounds towards the past, so the time of day stays non-negative: -1 second gives
  // 1969-12-31 and 23:59:59.
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> hms{tp - day};
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                        static_cast<long long>(hms.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (nanoseconds != 0) {
    // Zero padding keeps the fraction's place value: 250000000 gives .250, and 1500000 gives
    // .001500.
    if (nanoseconds % 1000000 == 0)
      std::snprintf(buffer, sizeof buffer, ".%03u", nanoseconds / 1000000);
    else if (nanoseconds % 1000 == 0)
      std::snprintf(buffer, sizeof buffer, ".%06u", nanoseconds / 1000);
    else
      std::snprintf(buffer, sizeof buffer, ".%09u", nanoseconds);
    out += buffer;
  }
  out += "+00:00";
  return out;
}

}  // namespace rilo
