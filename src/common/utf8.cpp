/*
 * Checks, decodes, repairs, encodes and trims UTF-8 text. The decoding loops take one
 * decode_utf8_step at a time and advance by its length, which is at least 1 even for bad bytes, so
 * they always finish. valid_utf8 repeats the same byte ranges by hand for speed, so a change to
 * the rules has to be made in both places. ascii_prefix serves the checker and lossy_utf8 as the
 * fast path over ASCII runs.
 */
#include "common/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rilo {
namespace {

// The length of the plain ASCII run at the start of text.
std::size_t ascii_prefix(std::string_view text) {
  std::size_t at = 0;
#if defined(__SSE2__)
  // at never passes text.size(), so the unsigned subtraction can't wrap; the tail of under 16
  // bytes is left to the plain loop.
  while (text.size() - at >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    // Gathers the top bit of each byte, which is set just for non-ASCII. If byte 3 is the first
    // such byte, the lowest set bit is bit 3 and the count of trailing zeros is 3.
    int mask = _mm_movemask_epi8(chunk);
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    at += 16;
  }
#endif
  while (at < text.size() && static_cast<std::uint8_t>(text[at]) < 0x80) ++at;
  return at;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  // The rules of decode_utf8_step, without working out the scalar values:
  // a text in any script is checked a character at a time, ASCII runs a
  // block at a time.
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      // The byte at p is ASCII, so the run is at least 1 long and the loop moves on.
      p += ascii_prefix(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
      continue;
    }
    const std::uint8_t lead = *p;
    // The range of the first continuation byte; later ones are 80..BF.
    std::uint8_t low = 0x80, high = 0xBF;
    std::size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong below
      if (lead == 0xED) high = 0x9F;  // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong below
      if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF above
    } else {
      return false;
    }
    // The length test comes first so that p[1] and the later bytes are read only when they exist.
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += length;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and the string never
  // regrows.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    Utf8Step step = decode_utf8_step(text.substr(at));
    if (!step.valid) return std::nullopt;
    out.push_back(step.code_point);
    at += step.length;
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    Utf8Step step = decode_utf8_step(text.substr(at));
    out.push_back(step.code_point);
    at += step.length;
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // Just a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t run = ascii_prefix(text.substr(at));
    out.append(text.substr(at, run));
    at += run;
    // decode_utf8_step needs at least one byte, so a text that ends in ASCII must stop here.
    if (at == text.size()) break;
    Utf8Step step = decode_utf8_step(text.substr(at));
    if (step.valid)
      out.append(text.substr(at, step.length));
    else
      append_utf8(out, kReplacementCharacter);
    at += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC gives 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C,
    // that is E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    Utf8Step step = decode_utf8_step(text.substr(first));
    if (!step.valid || !is_unicode_white_space(step.code_point)) break;
    first += step.length;
  }
  // Walk forward remembering the end of the last character that is not
  // white space.
  std::size_t last_end = first;
  // White space inside the text stays because a later character moves last_end past it: for " a b
  // ", first is 1 and last_end goes from 2 to 4, leaving "a b".
  for (std::size_t at = first; at < text.size();) {
    Utf8Step step = decode_utf8_step(text.substr(at));
    at += step.length;
    if (!step.valid || !is_unicode_white_space(step.code_point)) last_end = at;
  }
  // The result is a view into the caller's bytes and is valid only as long as they are.
  return text.substr(first, last_end - first);
}

}  // namespace rilo
