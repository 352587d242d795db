#pragma once
// application/x-www-form-urlencoded: the query and request-body format of
// HTML forms and OAuth. Serialising writes a space as "+" and percent-encodes
// every byte except ASCII letters, digits and "*-._"; parsing reads "+" as a
// space, decodes percent escapes and reads the bytes as UTF-8 (invalid
// sequences become U+FFFD). Pure functions; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rilo::url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One name or value.
std::string form_urlencoded_encode(std::string_view text);
// name=value pairs joined by "&", in the given order.
std::string form_urlencoded_serialize(const FormPairs& pairs);
// Every pair in order; empty pieces between "&" are skipped and a piece
// without "=" has an empty value.
FormPairs form_urlencoded_parse(std::string_view text);

}  // namespace rilo::url
