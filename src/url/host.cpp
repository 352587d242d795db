/*
 * Turns the host part of a URL into its normal serialised form, or refuses it. Bracketed input
 * goes to the IPv6 parser, an opaque host is only percent-encoded, and the rest is percent-decoded
 * and passed through domain_to_ascii. The ASCII result is then tested for a numeric last label,
 * which commits it to IPv4: a bad address is a failure there, not a domain. Addresses are parsed
 * to integers and written out again, so different spellings of one address give equal text. The
 * sole shared state is one ICU handle, built on first use.
 */
#include "url/host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "common/utf8.hpp"
#include "url/encoding.hpp"

namespace rilo::url {
namespace {

// Opaque hosts are held to this list alone. It leaves out "%", so that existing escapes in an
// opaque host pass.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// "%" is refused here because the domain has been decoded once already: "%2541" becomes "%41",
// which must not pass as a host.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii(std::u32string_view text) {
  for (char32_t c : text)
    if (c > 0x7F) return false;
  return true;
}

// The narrowing to char loses nothing only for ASCII input, so is_ascii must have been checked
// first.
std::string ascii_lowercase(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) out.push_back(static_cast<char>(ascii_lower(c)));
  return out;
}

// UTS #46 ToASCII through ICU with the URL rules' settings: nontransitional
// processing, CheckBidi and CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules
// and VerifyDnsLength off. ICU always runs the hyphen and length checks, so
// their errors are ignored here; ICU checks no CONTEXTO rules unless asked.
class Uts46 {
 public:
  Uts46() {
    UErrorCode status = U_ZERO_ERROR;
    idna_ = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    // A failed open is remembered as null, and to_ascii then refuses each domain it is given.
    if (U_FAILURE(status)) idna_ = nullptr;
  }
  ~Uts46() {
    if (idna_) uidna_close(idna_);
  }
  // The object owns the ICU handle and closes it, so a copy would close it twice.
  Uts46(const Uts46&) = delete;
  Uts46& operator=(const Uts46&) = delete;

  // nullopt when ToASCII records an error that the URL rules keep.
  std::optional<std::string> to_ascii(std::string_view domain) const {
    constexpr std::uint32_t kUnchecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // The size limit keeps the casts to int32_t below from overflowing, even with the 16 extra
    // bytes.
    if (!idna_ || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    std::string out(domain.size() + 16, '\0');
    // Two attempts are enough: on overflow ICU reports the length it needs, and the second call
    // runs with a buffer of exactly that size.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t length = uidna_nameToASCII_UTF8(idna_, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                              static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), '\0');
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~kUnchecked) != 0) return std::nullopt;
      out.resize(static_cast<std::size_t>(length));
      return out;
    }
    return std::nullopt;
  }

 private:
  UIDNA* idna_ = nullptr;
};

// ---- IPv4 ------------------------------------------------------------------

// A number part of an IPv4 address in decimal, octal ("0" prefix) or
// hexadecimal ("0x" prefix). Values beyond 2^40 saturate: they fail later
// either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Reached for a bare "0x", which counts as zero. A lone "0" is too short for either prefix and
  // is read as decimal.
  if (part.empty()) return 0;
  // Capping at 2^40 keeps the next step, at most 2^40 * 16 + 15, far inside 64 bits however many
  // digits follow.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_digit_value(static_cast<unsigned char>(c));
    // Also refuses digits too large for the radix: "08" is read as octal, and its 8 fails.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. The parts
// are views into text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host must read the domain as IPv4. One trailing dot is ignored, so
// "1.2.3.4." counts.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    // The digit test is separate because "09" is not a valid octal number. It still counts as
    // numeric here, so parse_ipv4 gets it and refuses the host.
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // Drops the part after one trailing dot. An empty part elsewhere fails in parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes that the earlier ones leave. With two parts it must be
  // below 2^24, with four below 2^8. The limit of four parts above keeps the shift between 8 and
  // 32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // For "1.256" this adds 1 << 24 to 256, which is 1.0.1.0.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // Index of the piece that follows the "::", once one is seen. A second "::" is refused.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives a value that is no code point, so the lookahead below needs no
  // bounds checks.
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : char32_t(-1); };
  constexpr char32_t kEnd = char32_t(-1);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes up one piece, left at zero, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != kEnd) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, so go back and read them again as the first decimal
      // number.
      p -= length;
      // The embedded IPv4 address fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEnd) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          // An unset value means no digit yet. A value of 0 followed by another digit is a leading
          // zero, as in "01", and is refused.
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: "1.2" gives 0x0102, and the index moves on after the second
        // and fourth numbers.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end has no piece after it. For "1::" the next character is the
      // second colon, which the loop handles.
      if (at(p) == kEnd) return std::nullopt;
    } else if (at(p) != kEnd) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "::1" the 1 sits at index 1
    // with compress 1 and piece 2, so one swap takes it to index 7 and leaves zeros behind.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // lets the first of two equal runs win.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece one colon is already written, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
  std::string result;
  if (is_ascii(domain)) {
    // An ASCII domain is only lower-cased, as browsers read it: an "xn--"
    // label that does not decode is passed through rather than refused.
    result = ascii_lowercase(domain);
  } else {
    static const Uts46 uts46;  // thread-safe once built
    auto converted = uts46.to_ascii(encode_utf8(domain));
    if (!converted) return std::nullopt;
    result = std::move(*converted);
  }
  if (result.empty()) return std::nullopt;
  for (char c : result)
    if (static_cast<unsigned char>(c) > 0x7F || is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return std::nullopt;
  return result;
}

std::optional<Host> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{Host::Kind::Ipv6, serialize_ipv6(*address)};
  }
  if (is_opaque) {
    std::string text;
    // The check sees the raw code points, and nothing is decoded first, so an escape such as "%2F"
    // stays as written.
    for (char32_t c : input) {
      if (is_forbidden_host_code_point(c)) return std::nullopt;
      append_percent_encoded(text, c, EncodeSet::C0Control);
    }
    if (text.empty()) return Host{Host::Kind::Empty, ""};
    return Host{Host::Kind::Opaque, std::move(text)};
  }
  // Decoding comes before domain_to_ascii, so "%41.com" and "a.com" give the same host, and
  // forbidden characters hidden in escapes are caught.
  std::u32string domain = decode_utf8_lossy(percent_decode(encode_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Tested on the converted text because ToASCII can produce ASCII digits from others, such as
  // full-width ones.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host{Host::Kind::Ipv4, serialize_ipv4(*address)};
  }
  return Host{Host::Kind::Domain, std::move(*ascii)};
}

}  // namespace rilo::url
