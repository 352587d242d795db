// libFuzzer target for the workspace check that every saved workspace goes
// through, read side by side with a second JSON reader (nlohmann::json).
//
// Checks, besides memory and undefined-behaviour errors: the two readers
// accept the same texts, and for accepted texts agree on whether the top
// level is an object with "schemaVersion" the integer 1 and "tenantId" a
// string (the last of duplicate keys counting in both). Known, intended
// differences are left out: a leading byte order mark (the second reader
// skips it; the web client's JSON.parse, like ours, refuses it), a NUL byte
// (the second reader takes it for the end of the text; ours refuses it
// wherever it is, as JSON.parse does) and numbers
// beyond the range of a double (the second reader refuses them; ours, like
// JSON.parse, accepts any magnitude). A refusal's text is one of the
// documented descriptions followed by a line and column inside the text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "workspace_cache/workspace_json.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

const std::set<std::string_view>& descriptions() {
  static const std::set<std::string_view> known = {
      "EOF while parsing a value",
      "EOF while parsing an object",
      "EOF while parsing a list",
      "EOF while parsing a string",
      "expected value",
      "trailing characters",
      "key must be a string",
      "expected `:`",
      "expected `,` or `}`",
      "expected `,` or `]`",
      "invalid literal",
      "invalid number",
      "invalid escape",
      "invalid unicode code point",
      "invalid UTF-8",
      "control character (\\u0000-\\u001F) found while parsing a string",
  };
  return known;
}

// "<description> at line L column C", pointing into text (or one past it).
void check_refusal(std::string_view text, const std::string& error) {
  auto at = error.rfind(" at line ");
  require(at != std::string::npos);
  require(descriptions().contains(std::string_view(error).substr(0, at)));
  unsigned long line = 0, column = 0;
  require(std::sscanf(error.c_str() + at, " at line %lu column %lu", &line, &column) == 2);
  require(line >= 1 && column >= 1);
  std::size_t line_start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    line_start = text.find('\n', line_start);
    require(line_start != std::string_view::npos);
    ++line_start;
  }
  const std::size_t offset = line_start + column - 1;
  require(offset <= text.size());
  require(text.substr(line_start, offset - line_start).find('\n') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto ours = rilo::workspace_cache::inspect_workspace_json(text);
  if (!ours.has_value()) check_refusal(text, ours.error());

  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    require(!ours.has_value());
    return 0;
  }

  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error&) {
    require(!ours.has_value());
    return 0;
  } catch (const nlohmann::json::out_of_range&) {
    return 0;  // a number beyond a double's range
  }
  require(ours.has_value());

  bool supported = false;
  if (document.is_object()) {
    auto version = document.find("schemaVersion");
    auto tenant = document.find("tenantId");
    supported = version != document.end() && version->is_number_integer() && *version == 1 &&
                tenant != document.end() && tenant->is_string();
  }
  require((*ours == rilo::workspace_cache::WorkspaceShape::Supported) == supported);
  return 0;
}
