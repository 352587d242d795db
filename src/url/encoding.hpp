#pragma once
// Text helpers of the URL parser: the percent-encode sets of the URL rules
// and ASCII character classes. UTF-8 comes from common/utf8.hpp. Pure
// functions; any thread.

#include <string>
#include <string_view>

#include "common/hex.hpp"

namespace rilo::url {

// Which bytes get percent-encoded. FormUrlencoded contains Component, which
// contains Userinfo, which contains Path, which contains Query; every set
// contains C0Control.
enum class EncodeSet {
  C0Control,       // C0 controls and everything above "~"
  Fragment,        // C0Control, space, '"', '<', '>', '`'
  Query,           // C0Control, space, '"', '#', '<', '>'
  SpecialQuery,    // Query and "'"
  Path,            // Query and '?', '^', '`', '{', '}'
  Userinfo,        // Path and '/', ':', ';', '=', '@', '[', '\', ']', '|'
  Component,       // Userinfo and '$', '%', '&', '+', ','
  FormUrlencoded,  // Component and '!', "'", '(', ')', '~'
};

// True when the byte is percent-encoded in the set. Bytes above 0x7E are in
// every set.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends c as UTF-8, percent-encoding the bytes that are in the set.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);
// Percent-encodes every byte of text that is in the set.
std::string percent_encode(std::string_view text, EncodeSet set);
// "%" followed by two hexadecimal digits becomes that byte; everything else
// is kept as it is.
std::string percent_decode(std::string_view text);

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace rilo::url
