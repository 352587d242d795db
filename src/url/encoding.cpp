/*
 * Percent-encodes text byte by byte according to a chosen set, and decodes it again. Both encoders
 * go through append_byte, which asks in_encode_set about each byte, so the character lists there
 * decide the output.
 */
#include "url/encoding.hpp"

#include "common/utf8.hpp"

namespace rilo::url {

bool in_encode_set(unsigned char b, EncodeSet set) {
  // Settles controls, DEL and non-ASCII bytes for every set, so the lists below need only
  // printable ASCII.
  if (b < 0x20 || b > 0x7E) return true;
  auto any_of = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return any_of(" \"<>`");
    case EncodeSet::Query:
      return any_of(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any_of(" \"#<>'");
    case EncodeSet::Path:
      return any_of(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any_of(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component:
      return any_of(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::FormUrlencoded:
      return any_of(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  return true;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_byte(std::string& out, unsigned char b, EncodeSet set) {
  if (in_encode_set(b, set)) {
    // The high half comes first: 0xE9 splits into 14 and 9 and gives "%E9".
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

}  // namespace

void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (c < 0x80) {
    append_byte(out, static_cast<unsigned char>(c), set);
    return;
  }
  // U+00E9 becomes the two UTF-8 bytes C3 A9 and so "%C3%A9".
  std::string bytes;
  append_utf8(bytes, c);
  for (char b : bytes) append_byte(out, static_cast<unsigned char>(b), set);
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  // Only Component and FormUrlencoded contain the percent sign; with the other sets an existing
  // "%20" passes through unchanged.
  for (char b : text) append_byte(out, static_cast<unsigned char>(b), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A cut-off escape such as "%4" at the end fails the bound and is kept.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(static_cast<unsigned char>(text[i + 1])) >= 0 &&
        hex_digit_value(static_cast<unsigned char>(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_digit_value(static_cast<unsigned char>(text[i + 2]))));
      // Skipping both digits keeps this a single pass: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace rilo::url
