/*
 * Builds the browser page, and the HTTP answer around it, from an embedded template. The first use
 * runs assembled_template, which inserts the three assets as base64 and cuts the page at its text
 * placeholders. Replies then only join the stored pieces with the chosen texts. page_length and
 * append_page must walk the pieces alike, because Content-Length comes from one and the body from
 * the other.
 */
#include "native_sign_in/sign_in_reply.hpp"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "native_sign_in/reply_assets.hpp"

namespace rilo::native_sign_in {
namespace {

// The texts enter the page without escaping: the icon is SVG markup, and the others must already
// be fit for HTML.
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

// The curly apostrophe takes three bytes in UTF-8; the views' sizes count bytes, as Content-Length
// requires.
constexpr ReplyTexts kFailure{
    "Rilo sign-in did not finish",
    "Sign-in didn\u2019t finish.",
    "Return to the Rilo desktop app and try signing in again.",
    "You can close this tab. Nothing was connected by this attempt.",
    "Let\u2019s try again",
    R"(<path d="M16 8v10"/><circle cx="16" cy="24" r=".5"/>)",
};

// Searches the original text only, so an inserted value is not scanned for placeholders. The
// placeholder must not be empty, or the search would never advance.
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

// The six text placeholders in the order they are filled.
constexpr std::array<std::string_view, 6> kTextPlaceholders{"{{title}}",     "{{heading}}", "{{message}}",
                                                            "{{next_step}}", "{{eyebrow}}", "{{icon}}"};

// The order must match kTextPlaceholders, because Piece::text is an index into both arrays.
std::array<std::string_view, 6> texts_of(ReplyKind kind) {
  const ReplyTexts& t = kind == ReplyKind::Success ? kSuccess : kFailure;
  return {t.title, t.heading, t.message, t.next_step, t.eyebrow, t.icon};
}

// The template cut at its text placeholders: literal pieces of the template,
// each followed by the index of the text that goes after it (or none). The
// texts contain no "{{", so filling each placeholder where it stands gives
// the same page as replacing the names one after another.
struct Piece {
  // Offsets, unlike views, stay valid when the page string is moved into its final place.
  std::size_t offset = 0;
  std::size_t length = 0;
  int text = -1;
};

struct Template {
  std::string page;
  std::vector<Piece> pieces;
};

const Template& assembled_template() {
  static std::once_flag once;
  static Template built;
  // Threads that arrive during the first build wait for it. Nothing changes the template
  // afterwards, so later reads need no lock. If the build throws, the next call tries again.
  std::call_once(once, [] {
    const ReplyAssets& assets = reply_assets();
    std::string page(assets.template_html);
    // Assets go in before the page is cut, so they become part of the literal pieces. Base64 has
    // no "{", so they cannot form a placeholder.
    replace_all(page, "{{atmosphere}}", base64_encode(bytes_of(assets.atmosphere_jpeg)));
    replace_all(page, "{{font}}", base64_encode(bytes_of(assets.font_woff2)));
    replace_all(page, "{{brand}}", base64_encode(bytes_of(assets.brand_svg)));
    std::vector<Piece> pieces;
    std::size_t from = 0;
    // "ab{{title}}cd" gives {0, 2, 0} and, after the loop, {11, 2, -1}. A "{{" that starts no
    // known name leaves `from` alone and so stays in the page as literal text.
    for (std::size_t at = page.find("{{"); at != std::string::npos; at = page.find("{{", at + 2)) {
      for (int i = 0; i < static_cast<int>(kTextPlaceholders.size()); ++i) {
        if (std::string_view(page).substr(at).starts_with(kTextPlaceholders[i])) {
          pieces.push_back({from, at - from, i});
          from = at + kTextPlaceholders[i].size();
          break;
        }
      }
    }
    pieces.push_back({from, page.size() - from, -1});
    built.page = std::move(page);
    built.pieces = std::move(pieces);
  });
  return built;
}

// With the example "ab{{title}}cd" and the 21-byte success title, this gives 2 + 21 + 2 = 25.
std::size_t page_length(const Template& t, const std::array<std::string_view, 6>& texts) {
  std::size_t length = 0;
  for (const Piece& piece : t.pieces) length += piece.length + (piece.text >= 0 ? texts[piece.text].size() : 0);
  return length;
}

void append_page(std::string& out, const Template& t, const std::array<std::string_view, 6>& texts) {
  for (const Piece& piece : t.pieces) {
    out.append(t.page, piece.offset, piece.length);
    if (piece.text >= 0) out.append(texts[piece.text]);
  }
}

}  // namespace

const std::string& sign_in_reply_template() { return assembled_template().page; }

std::string sign_in_reply(ReplyKind kind) {
  const Template& t = assembled_template();
  auto texts = texts_of(kind);
  std::string out;
  out.reserve(page_length(t, texts));
  append_page(out, t, texts);
  return out;
}

std::string browser_reply_bytes(ReplyKind kind) {
  const Template& t = assembled_template();
  auto texts = texts_of(kind);
  std::size_t length = page_length(t, texts);
  std::string out;
  // The extra 512 bytes leave room for the headers; if they needed more, the string would simply
  // grow.
  out.reserve(length + 512);
  out += kind == ReplyKind::Success ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Security-Policy: ";
  out += kReplyContentSecurityPolicy;
  out += "\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  // The empty line ends the headers; what follows must be exactly the number of bytes announced.
  out += "\r\n";
  append_page(out, t, texts);
  return out;
}

}  // namespace rilo::native_sign_in
