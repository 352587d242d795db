#pragma once
// UTF-8 for the whole program. Every reader, validator and lossy conversion
// is built on one decoding step, decode_utf8_step, so the same bytes read
// the same everywhere: in URLs, file names, workspace texts and scopes.
//
// Ill-formed bytes are replaced as browsers replace them (the UTF-8 decoder
// of the WHATWG Encoding standard, which is Unicode's "maximal subpart"
// practice): each maximal subpart of an ill-formed sequence becomes one
// U+FFFD. A maximal subpart is the longest run of bytes that starts a
// well-formed sequence but does not finish it, or else the single byte that
// can start none. For example:
//   "\xF0\x9F\x98"      a 4-byte form cut short          1 x U+FFFD
//   "\xC0\xAF"          an overlong form                 2 x U+FFFD
//   "\xE0\x80\xAF"      an overlong form                 3 x U+FFFD
//   "\xED\xA0\x80"      a surrogate (U+D800)             3 x U+FFFD
//   "\xF4\x90\x80\x80"  above U+10FFFF                   4 x U+FFFD
//   "\xE2\x82" "A"      a 3-byte form cut short by "A"   1 x U+FFFD, then "A"
// An ASCII byte is never swallowed by a broken sequence.
//
// Pure functions; any thread. Large texts (workspaces of up to 15 MiB are
// checked on every load) skip plain ASCII runs 16 bytes at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rilo {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One decoding step.
struct Utf8Step {
  char32_t code_point;  // the scalar value, or U+FFFD when !valid
  std::uint8_t length;  // bytes consumed: 1 to 4 when valid, 1 to 3 when not
  bool valid;           // a well-formed sequence
};

// The length of the sequence that a byte leads: 1 for ASCII and for a byte
// that can lead no well-formed sequence (a continuation byte, C0, C1, F5..FF).
constexpr std::size_t utf8_sequence_length(std::uint8_t lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Decodes the sequence at the start of bytes, which must not be empty. A
// well-formed sequence (no overlong form, no surrogate, nothing above
// U+10FFFF) gives its scalar value; otherwise the step covers the maximal
// subpart there and stands for one U+FFFD.
constexpr Utf8Step decode_utf8_step(std::string_view bytes) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  const std::size_t length = utf8_sequence_length(lead);
  if (length == 1) return {kReplacementCharacter, 1, false};
  const auto needed = static_cast<std::uint8_t>(length - 1);
  // The lead's own bits: 5, 4 or 3 of them.
  char32_t value = lead & (0x7F >> length);
  // The range of the first continuation byte; later ones are 80..BF.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;   // overlong below
  if (lead == 0xED) high = 0x9F;  // surrogates above
  if (lead == 0xF0) low = 0x90;   // overlong below
  if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF above
  for (std::uint8_t i = 1; i <= needed; ++i) {
    if (i >= bytes.size()) return {kReplacementCharacter, i, false};
    const std::uint8_t next = byte(i);
    if (next < low || next > high) return {kReplacementCharacter, i, false};
    low = 0x80, high = 0xBF;
    value = (value << 6) | (next & 0x3F);
  }
  return {value, static_cast<std::uint8_t>(needed + 1), true};
}

// True when text is well-formed UTF-8 throughout. U+0000 is well-formed.
bool valid_utf8(std::string_view text);

// The scalar values of text, or nullopt when it is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

// The scalar values of text, with U+FFFD for each maximal subpart of an
// ill-formed sequence. Never fails; a leading byte order mark is kept.
std::u32string decode_utf8_lossy(std::string_view text);

// text with U+FFFD (as UTF-8) for each maximal subpart of an ill-formed
// sequence; well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view text);

// Appends c as UTF-8; a surrogate or a value above U+10FFFF is written as
// U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// C0 and C1 controls and DEL: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control_character(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// text without leading and trailing Unicode white space. An ill-formed
// sequence is not white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace rilo
