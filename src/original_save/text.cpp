/*
 * Decodes UTF-8 one scalar value at a time. Both public functions share the same decoder and
 * differ only on invalid input: decode_utf8 gives up on the whole text, while lossy_utf8
 * substitutes and goes on.
 */
#include "original_save/text.hpp"

#include <cstdint>

namespace rilo::original_save {
namespace {

// Decodes one scalar value at text[at]; returns its length, or 0 when the
// sequence there is invalid.
std::size_t decode_one(std::string_view text, std::size_t at, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six low bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // There are never more scalar values than bytes.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t c;
    std::size_t n = decode_one(text, at, c);
    if (n == 0) return std::nullopt;
    out.push_back(c);
    at += n;
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t c;
    std::size_t n = decode_one(text, at, c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets decoding resume at the next possible lead, so a text ending in
      // the cut-off sequence E2 82 gets two replacements.
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

}  // namespace rilo::original_save
