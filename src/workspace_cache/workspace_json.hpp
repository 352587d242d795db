#pragma once
// The one check a workspace text gets before it is stored: it must be one
// JSON document whose top level is an object with "schemaVersion" equal to
// the integer 1 (not 1.0, not "1") and "tenantId" a string. Nothing else in
// the document is examined, and the text is stored as it came.
//
// The document is read by a validating single-pass reader of RFC 8259 JSON
// that builds nothing: only the two top-level values are looked at. Strings
// must be valid UTF-8 with well-formed escapes (paired surrogates); numbers
// are checked for their grammar only, any magnitude is accepted. When a
// top-level key appears twice, its last value counts, as it does for the web
// client's own JSON.parse. There is no nesting limit and deep nesting cannot
// exhaust the stack (the reader is iterative).
//
// A text that is not JSON gets the reader's error text:
//   "<description> at line <L> column <C>"
// L counts lines from 1; C counts bytes from 1 within that line and names
// the byte where the reader stopped (one past the last byte when the text
// ended too early). Descriptions:
//   "EOF while parsing a value", "EOF while parsing an object",
//   "EOF while parsing a list", "EOF while parsing a string",
//   "expected value", "trailing characters", "key must be a string",
//   "expected `:`", "expected `,` or `}`", "expected `,` or `]`",
//   "invalid literal", "invalid number", "invalid escape",
//   "invalid unicode code point", "invalid UTF-8",
//   "control character (\u0000-\u001F) found while parsing a string".

#include <string_view>

#include "common/result.hpp"

namespace rilo::workspace_cache {

enum class WorkspaceShape { Supported, Unsupported };

// The reader's error text when text is not one JSON document; otherwise
// whether it has the two required top-level keys.
Result<WorkspaceShape> inspect_workspace_json(std::string_view text);

}  // namespace rilo::workspace_cache
