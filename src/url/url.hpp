#pragma once
// URLs as web browsers read them: the basic URL parser of the WHATWG URL
// Standard (special and non-special schemes, resolution against a base,
// IPv4 in all its number forms, IPv6, opaque hosts, the percent-encode sets,
// default ports dropped, dot segments resolved), the serialisation and the
// component readings that the URL interface of a browser gives.
//
//   auto url = url::parse("HTTPS://Example.COM:443/a/../b?x#y");
//   url->href();      // "https://example.com/b?x#y"
//   url->hostname();  // "example.com"
//   url->port;        // nullopt: the default port is dropped
//
// Input is UTF-8; invalid sequences read as U+FFFD. Everything a Url holds
// and writes out is ASCII. Values are plain data; parse is pure and safe on
// any thread and on any input (it never reads outside the text it is given).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/form_urlencoded.hpp"
#include "url/host.hpp"

namespace rilo::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  // Absent when not given or equal to the scheme's default port.
  std::optional<std::uint16_t> port;
  // URLs such as "mailto:x" have one opaque path text instead of segments.
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool includes_credentials() const { return !username.empty() || !password.empty(); }

  // The serialisation ("href").
  std::string href() const;
  // The ASCII serialisation of the origin: "scheme://host[:port]" for http,
  // https, ws, wss and ftp (and blob: URLs holding one of those), "null"
  // otherwise.
  std::string origin() const;

  // The readings of the browser's URL interface.
  std::string protocol() const;   // scheme + ":"
  std::string host_port() const;  // "host": hostname and ":port" when there is one
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?" + query
  std::string hash() const;    // "" or "#" + fragment

  // Replaces the path as the URL interface's pathname setter does; does
  // nothing for a URL with an opaque path.
  void set_pathname(std::string_view text);
  // Appends name=value to the query in application/x-www-form-urlencoded
  // form, after a "&" when the query is not empty.
  void append_query_pair(std::string_view name, std::string_view value);
  // The query read as application/x-www-form-urlencoded pairs, in order;
  // none when there is no query.
  FormPairs query_pairs() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// nullopt when the text is not a URL (relative input needs a base).
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// Parses base first; nullopt when either does not parse.
std::optional<Url> parse(std::string_view input, std::string_view base);

bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace rilo::url
