#pragma once
// Small text helpers shared by the save and export commands: strict UTF-8
// decoding (no overlong forms, no surrogates, nothing above U+10FFFF) and
// the lossy form used when a path is handed back to the web client.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rilo::original_save {

// The Unicode scalar values of text, or nullopt when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

// text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// U+0000 to U+001F and U+007F to U+009F.
inline bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace rilo::original_save
