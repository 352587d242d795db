#pragma once
// Hexadecimal digits of either case, as percent-escapes, JSON \u escapes,
// IPv6 pieces, digests and record names spell them.

namespace rilo {

// The value of one hexadecimal digit, or -1 for anything else.
constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Takes char32_t so that no char converts to a digit by sign extension: a
// negative char becomes a code unit far above 'f'.
constexpr bool is_hex_digit(char32_t c) { return hex_digit_value(c) >= 0; }

}  // namespace rilo
