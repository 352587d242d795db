#pragma once
// The page the browser shows when it reaches the loopback callback: one
// self-contained HTML document (its picture, font and logo travel inside it
// as data URLs), in a success and a failure variant.
//
// The template is assembled on first use, once per process, and kept; each
// reply copies it and fills six short texts. Safe from any thread.

#include <string>
#include <string_view>

namespace rilo::native_sign_in {

enum class ReplyKind { Success, Failure };

// The template with the picture, font and logo embedded; placeholders for
// the texts still in place.
const std::string& sign_in_reply_template();

// The filled page.
std::string sign_in_reply(ReplyKind kind);

// The complete HTTP/1.1 answer: status line, the fixed security headers,
// Content-Length and the page.
std::string browser_reply_bytes(ReplyKind kind);

// The Content-Security-Policy the page is sent with.
inline constexpr std::string_view kReplyContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

}  // namespace rilo::native_sign_in
