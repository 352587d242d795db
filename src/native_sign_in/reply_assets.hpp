#pragma once
// The sign-in reply's template and brand assets as embedded at build time
// from resources/sign_in_reply (see the README there for their origins).

#include <string_view>

namespace rilo::native_sign_in {

struct ReplyAssets {
  std::string_view template_html;
  std::string_view atmosphere_jpeg;
  std::string_view font_woff2;
  std::string_view brand_svg;
};

const ReplyAssets& reply_assets();

}  // namespace rilo::native_sign_in
