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
  while (text.size() - at >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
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
  for (std::size_t at = 0; at < text.size();) {
    at += ascii_prefix(text.substr(at));
    if (at == text.size()) break;
    Utf8Step step = decode_utf8_step(text.substr(at));
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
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
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t run = ascii_prefix(text.substr(at));
    out.append(text.substr(at, run));
    at += run;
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
  for (std::size_t at = first; at < text.size();) {
    Utf8Step step = decode_utf8_step(text.substr(at));
    at += step.length;
    if (!step.valid || !is_unicode_white_space(step.code_point)) last_end = at;
  }
  return text.substr(first, last_end - first);
}

}  // namespace rilo
