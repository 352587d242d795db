/*
 * Converts between lists of name/value pairs and form-encoded text. The serialiser encodes each
 * name and value separately, so the "&" and "=" it adds stay the only separators. The parser
 * splits on those raw characters first and decodes afterwards, so an escaped "%26" inside a value
 * cannot split a pair.
 */
#include "url/form_urlencoded.hpp"

#include "common/utf8.hpp"
#include "url/encoding.hpp"

namespace rilo::url {

std::string form_urlencoded_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // The unsigned cast keeps b >> 4 within 0 to 15 for bytes above 0x7F.
    auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out.push_back('+');
    } else if (in_encode_set(b, EncodeSet::FormUrlencoded)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencoded_encode(name);
    out.push_back('=');
    out += form_urlencoded_encode(value);
  }
  return out;
}

namespace {

std::string decode_piece(std::string_view piece) {
  std::string plus_as_space(piece);
  // Runs before percent decoding, so that "%2B" still yields a real plus.
  for (char& c : plus_as_space)
    if (c == '+') c = ' ';
  return lossy_utf8(percent_decode(plus_as_space));
}

}  // namespace

FormPairs form_urlencoded_parse(std::string_view text) {
  FormPairs pairs;
  std::size_t start = 0;
  // With start equal to the size, substr gives an empty piece, which is skipped.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode_piece(name), decode_piece(value));
    }
    start = amp + 1;
  }
  return pairs;
}

}  // namespace rilo::url
