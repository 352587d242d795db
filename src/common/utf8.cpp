#include "common/utf8.hpp"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rilo {
namespace {

// Length of the well-formed sequence starting at p (0 when malformed).
std::size_t sequence_length(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t c = *p;
  if (c < 0x80) return 1;
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

// The code point of the well-formed sequence at p.
std::uint32_t decode(const std::uint8_t* p, std::size_t length) {
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return (std::uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (std::uint32_t(p[0] & 0x0F) << 12) | (std::uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (std::uint32_t(p[0] & 0x07) << 18) | (std::uint32_t(p[1] & 0x3F) << 12) |
             (std::uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if (_mm_movemask_epi8(chunk) != 0) break;
      p += 16;
    }
    if (p == end) break;
#endif
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
    std::size_t length = sequence_length(p, end);
    if (length == 0 || !is_white_space(decode(p, length))) break;
    p += length;
  }
  const auto* first = p;
  // Walk forward remembering the end of the last non-space character.
  const auto* last_end = first;
  while (p < end) {
    std::size_t length = sequence_length(p, end);
    if (length == 0) {
      // A stray byte is not white space.
      last_end = ++p;
      continue;
    }
    if (!is_white_space(decode(p, length))) last_end = p + length;
    p += length;
  }
  return text.substr(static_cast<std::size_t>(first - begin), static_cast<std::size_t>(last_end - first));
}

}  // namespace rilo
