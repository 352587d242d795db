#pragma once
// Hosts of URLs: domains (through domain-to-ASCII), IPv4 addresses in all
// their number forms, IPv6 addresses, and the opaque hosts of non-special
// schemes. Pure functions; any thread.
//
// Domain-to-ASCII uses libidn2's UTS #46 non-transitional processing for
// labels that are not plain ASCII. Plain ASCII domains are only lower-cased,
// as the URL rules require, so every ASCII host parses exactly. Where
// libidn2 differs from the URL rules for non-ASCII labels it is stricter
// (IDNA2008 code point rules, hyphen and length checks): such hosts fail to
// parse rather than parse differently.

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
// failure.
std::optional<std::string> domain_to_ascii(std::u32string_view domain);

}  // namespace rilo::url
