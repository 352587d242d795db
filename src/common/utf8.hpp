#pragma once
// UTF-8 checks for large texts (workspaces of up to 15 MiB are checked on
// every load): plain ASCII runs are skipped 16 bytes at a time.

#include <string_view>

namespace rilo {

// True when text is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool valid_utf8(std::string_view text);

// text without leading and trailing Unicode white space (the White_Space
// property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). text must be
// valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace rilo
