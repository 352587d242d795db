// libFuzzer target for the URL parser and the form-urlencoded codec.
//
// The input is parsed as a URL on its own and, when it holds a line feed, as
// the text before it resolved against the text after it. Besides memory and
// undefined-behaviour errors (the sanitizers), it checks what callers rely
// on: a serialisation is ASCII and reads back as itself, also after the
// path was replaced and query pairs were appended, and form pairs survive a
// round trip. The UTF-8 layer beneath them is checked on the same input:
// lossy decoding gives well-formed text, leaves well-formed text alone, and
// agrees with what the form codec reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void check_serialisation(const rilo::url::Url& url) {
  const std::string href = url.href();
  for (char c : href) require(static_cast<unsigned char>(c) < 0x80);
  auto again = rilo::url::parse(href);
  require(again.has_value());
  require(again->href() == href);
  require(again->origin() == url.origin());
  // Every reading is a piece of the serialisation.
  require(href.find(url.pathname()) != std::string::npos);
  require(href.find(url.search()) != std::string::npos);
  require(href.find(url.host_port()) != std::string::npos);
}

void check_url(const rilo::url::Url& url, std::string_view text) {
  check_serialisation(url);

  rilo::url::Url with_path = url;
  with_path.set_pathname(text);
  check_serialisation(with_path);

  rilo::url::Url with_query = url;
  with_query.append_query_pair(text, text);
  check_serialisation(with_query);
}

// The text with invalid UTF-8 replaced, as the decoder reads it.
std::string well_formed(std::string_view text) {
  auto pairs = rilo::url::form_urlencoded_parse(rilo::url::form_urlencoded_encode(text));
  return pairs.empty() ? std::string() : pairs[0].first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = rilo::url::parse(text)) check_url(*url, text);

  if (auto newline = text.find('\n'); newline != std::string_view::npos) {
    auto input = text.substr(0, newline);
    auto base = text.substr(newline + 1);
    if (auto url = rilo::url::parse(input, base)) check_url(*url, input);
  }

  // Form pairs: what is written reads back as it was (as UTF-8).
  auto pairs = rilo::url::form_urlencoded_parse(text);
  for (auto& [name, value] : pairs) {
    require(rilo::url::form_urlencoded_encode(name).find(' ') == std::string::npos);
    (void)value;
  }
  require(rilo::url::form_urlencoded_parse(rilo::url::form_urlencoded_serialize(pairs)) == pairs);
  const std::string name = well_formed(text);
  const std::string lossy = rilo::lossy_utf8(text);
  require(name == lossy);
  require(rilo::valid_utf8(lossy));
  require(rilo::encode_utf8(rilo::decode_utf8_lossy(text)) == lossy);
  require(rilo::valid_utf8(text) == rilo::decode_utf8(text).has_value());
  if (rilo::valid_utf8(text)) require(lossy == text);
  rilo::url::FormPairs one = {{name, name}};
  if (!name.empty()) require(rilo::url::form_urlencoded_parse(rilo::url::form_urlencoded_serialize(one)) == one);
  return 0;
}
