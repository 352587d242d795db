/*
 * Converts between bytes and base64 text in groups of three bytes and four characters, with a
 * shorter last group handled apart. Both directions take their alphabet as a parameter: encoding
 * indexes the 64 characters, decoding looks up each character in a table built from the same
 * string at compile time. Decoding gives nullopt for bad text and never a partial result.
 */
#include "common/base64.hpp"

#include <array>

namespace rilo {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: the index is a character's byte value, the entry its 6-bit value, so 'A'
// gives 0, and -1 marks bytes outside the alphabet. The cast to unsigned char keeps the index from
// going negative.
constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* chars = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  // The exact padded length, since the division rounds down: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Unpadded text may need less.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and becomes "TWFu".
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(chars[(n >> 18) & 63]);
    out.push_back(chars[(n >> 12) & 63]);
    out.push_back(chars[(n >> 6) & 63]);
    out.push_back(chars[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second with four zero bits at its end: "M" becomes "TQ==".
  // Two bytes fill three, with two zero bits: "Ma" becomes "TWE=".
  if (rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    out.push_back(chars[(n >> 18) & 63]);
    out.push_back(chars[(n >> 12) & 63]);
    if (padding == Base64Padding::Padded) out.append("==");
  } else if (rest == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(chars[(n >> 18) & 63]);
    out.push_back(chars[(n >> 12) & 63]);
    out.push_back(chars[(n >> 6) & 63]);
    if (padding == Base64Padding::Padded) out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const auto& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
  if (padding == Base64Padding::Padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two '=' are removed; a third stays in the text and fails the table lookup.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A single leftover character holds 6 bits, too few for a byte. Padded text cannot get here with
  // that remainder, having a length divisible by 4 less at most 2.
  if (text.size() % 4 == 1) return std::nullopt;
  const std::size_t rest = text.size() % 4;
  // Two leftover characters add one byte and three add two, so 6 characters give 3 + 1 = 4. The
  // new bytes are unset, and each successful path below writes them all.
  Bytes out(text.size() / 4 * 3 + (rest ? rest - 1 : 0));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  // A negative table entry (not of the alphabet, also '=' inside or where
  // padding is not expected) makes the OR of the four negative.
  for (const unsigned char* stop = in + text.size() / 4 * 4; in < stop; in += 4, o += 3) {
    const int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
  }
  // Leftover bits must be zero, or the text is not the canonical encoding.
  if (rest == 2) {
    const int a = table[in[0]], b = table[in[1]];
    // In "TQ", Q is 16 and its low four bits are zero, giving the byte 77. "TR" would give the
    // same byte, so it is refused and each byte string keeps a single accepted spelling.
    if ((a | b) < 0 || (b & 0x0F) != 0) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
  } else if (rest == 3) {
    const int a = table[in[0]], b = table[in[1]], c = table[in[2]];
    // Here two bits are left over: "TWE" ends in 4 and passes, "TWF" ends in 5 and is refused.
    if ((a | b | c) < 0 || (c & 0x03) != 0) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
    o[1] = static_cast<std::uint8_t>((b & 0x0F) << 4 | c >> 2);
  }
  return out;
}

}  // namespace rilo
