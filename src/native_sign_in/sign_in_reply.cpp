#include "native_sign_in/sign_in_reply.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "common/base64.hpp"
#include "native_sign_in/reply_assets.hpp"

namespace rilo::native_sign_in {
namespace {

struct ReplyTexts {
  std::string_view title, heading, message, next_step, eyebrow, icon;
};

constexpr ReplyTexts kSuccess{
    "Rilo sign-in received",
    "Sign-in received.",
    "Return to Rilo while it securely finishes sign-in.",
    "You can close this tab and continue in the desktop app.",
    "Back to your workspace",
    R"(<path d="m8 16 5 5 11-11"/>)",
};

constexpr ReplyTexts kFailure{
    "Rilo sign-in did not finish",
    "Sign-in didn\u2019t finish.",
    "Return to the Rilo desktop app and try signing in again.",
    "You can close this tab. Nothing was connected by this attempt.",
    "Let\u2019s try again",
    R"(<path d="M16 8v10"/><circle cx="16" cy="24" r=".5"/>)",
};

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
    out.append(text, from, at - from);
    out.append(value);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

ByteView bytes_of(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

const std::string& sign_in_reply_template() {
  static std::once_flag once;
  static std::string page;
  std::call_once(once, [] {
    const ReplyAssets& assets = reply_assets();
    std::string built(assets.template_html);
    replace_all(built, "{{atmosphere}}", base64_encode(bytes_of(assets.atmosphere_jpeg)));
    replace_all(built, "{{font}}", base64_encode(bytes_of(assets.font_woff2)));
    replace_all(built, "{{brand}}", base64_encode(bytes_of(assets.brand_svg)));
    page = std::move(built);
  });
  return page;
}

std::string sign_in_reply(ReplyKind kind) {
  const ReplyTexts& texts = kind == ReplyKind::Success ? kSuccess : kFailure;
  const std::array<std::pair<std::string_view, std::string_view>, 6> fills{{
      {"{{title}}", texts.title},
      {"{{heading}}", texts.heading},
      {"{{message}}", texts.message},
      {"{{next_step}}", texts.next_step},
      {"{{eyebrow}}", texts.eyebrow},
      {"{{icon}}", texts.icon},
  }};
  // One pass over the template. The texts contain no "{{", so filling every
  // placeholder where it stands gives the same page as replacing them one
  // name after another.
  const std::string& page = sign_in_reply_template();
  std::string out;
  out.reserve(page.size() + 512);
  std::size_t from = 0;
  for (std::size_t at; (at = page.find("{{", from)) != std::string::npos;) {
    out.append(page, from, at - from);
    std::string_view rest = std::string_view(page).substr(at);
    bool filled = false;
    for (const auto& [placeholder, value] : fills) {
      if (rest.starts_with(placeholder)) {
        out.append(value);
        from = at + placeholder.size();
        filled = true;
        break;
      }
    }
    if (!filled) {
      out.append("{{");
      from = at + 2;
    }
  }
  out.append(page, from, std::string::npos);
  return out;
}

std::string browser_reply_bytes(ReplyKind kind) {
  std::string page = sign_in_reply(kind);
  std::string head;
  head.reserve(512);
  head += kind == ReplyKind::Success ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  head += "Content-Type: text/html; charset=utf-8\r\n";
  head += "Content-Security-Policy: ";
  head += kReplyContentSecurityPolicy;
  head += "\r\n";
  head += "Referrer-Policy: no-referrer\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "Connection: close\r\n";
  head += "Content-Length: " + std::to_string(page.size()) + "\r\n";
  head += "\r\n";
  head.reserve(head.size() + page.size());
  head += page;
  return head;
}

}  // namespace rilo::native_sign_in
