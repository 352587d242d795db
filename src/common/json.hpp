#pragma once
// JSON values keep the order in which keys were inserted, so that records
// serialise with their keys in the declared order.

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.hpp"

namespace rilo {

using Json = nlohmann::ordered_json;

// Parses one JSON text. Refuses a key given twice in one object and nesting
// deeper than max_depth; the error names the problem and where it is.
Result<Json> parse_json(std::string_view text, std::size_t max_depth = 256);

// The quick reader behind parse_json alone: false where it gives the text
// to the thorough one (invalid text, a key given twice, deep nesting, a
// byte order mark), out then unspecified. For tests of the quick path.
bool parse_json_quickly(std::string_view text, Json& out, std::size_t max_depth = 256);

// Compact serialisation; invalid UTF-8 in strings is replaced, never thrown.
std::string to_json_text(const Json& value);

// The same text followed by after, handed to sink in order in pieces of a
// few hundred KiB (the last one possibly shorter): a large value is
// written out while the rest of it is still being made.
void write_json_text(const Json& value, std::string_view after, const std::function<void(std::string_view)>& sink);

}  // namespace rilo
