#pragma once
// Hosts of URLs: domains (through domain-to-ASCII), IPv4 addresses in all
// their number forms, IPv6 addresses, and the opaque hosts of non-special
// schemes. Pure functions; any thread.
//
// Domain-to-ASCII reads hosts as browsers do: a domain with non-ASCII code
// points goes through UTS #46 ToASCII (ICU, nontransitional, with the bidi
// and joiner checks); an ASCII domain is only lower-cased. Either way a
// result with a forbidden domain code point is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rilo::url {

struct Host {
  enum class Kind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  // The serialised host: lower-case ASCII domain, dotted-decimal IPv4,
  // bracketed IPv6, percent-encoded opaque host, or "" for an empty host.
  std::string text;

  bool is_ip_address() const { return kind == Kind::Ipv4 || kind == Kind::Ipv6; }
  friend bool operator==(const Host&, const Host&) = default;
};

// The host parser. is_opaque is true for non-special schemes. nullopt is
// failure.
std::optional<Host> parse_host(std::u32string_view input, bool is_opaque);

// Domain to ASCII with the URL rules' lenient options (no hyphen, length or
// STD3 checks), followed by the forbidden domain code point check. nullopt is
// failure, as is an empty result.
std::optional<std::string> domain_to_ascii(std::u32string_view domain);

}  // namespace rilo::url
