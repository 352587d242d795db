#pragma once
// RFC 3339 UTC timestamps as the sign-in results carry them:
// "2026-12-16T07:51:31+00:00", "2026-12-16T07:51:31.250+00:00".
// The offset is always written as +00:00 (never Z); a fraction appears only
// when non-zero, with 3, 6 or 9 digits, the fewest that are exact.

#include <cstdint>
#include <string>

namespace rilo {

// seconds: since the Unix epoch (may be negative); nanoseconds: 0..999999999.
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace rilo
