/*
 * Places four resource files in the program's read-only data and hands them out as string views.
 * RILO_EMBED puts each file's bytes between two labels, the extern arrays name those labels for
 * C++, and reply_assets measures the distance between them. The data lasts as long as the process,
 * so the views stay valid.
 */
#include "native_sign_in/reply_assets.hpp"

// RILO_REPLY_RESOURCES is the absolute path of resources/sign_in_reply, set by
// the build for this file only (which also rebuilds it when a file changes).
#ifndef RILO_REPLY_RESOURCES
#error "RILO_REPLY_RESOURCES must name the reply resources folder"
#endif

// The zero byte comes after the end label and so is not part of the measured length. The labels
// are not exported, so their users must stay in this source file.
#define RILO_EMBED(symbol, file)                                                                                \
  __asm__(".section .rodata\n.balign 16\n" #symbol ":\n.incbin \"" RILO_REPLY_RESOURCES "/" file "\"\n" #symbol \
          "_end:\n.byte 0\n.previous\n")

extern "C" {
// C linkage keeps these names unmangled, so they match the assembler labels.
extern const char rilo_reply_template[], rilo_reply_template_end[];
extern const char rilo_reply_atmosphere[], rilo_reply_atmosphere_end[];
extern const char rilo_reply_font[], rilo_reply_font_end[];
extern const char rilo_reply_brand[], rilo_reply_brand_end[];
}

RILO_EMBED(rilo_reply_template, "reply.html");
RILO_EMBED(rilo_reply_atmosphere, "atmosphere.jpg");
RILO_EMBED(rilo_reply_font, "inter-regular.woff2");
RILO_EMBED(rilo_reply_brand, "rilo-wordmark.svg");

namespace rilo::native_sign_in {
namespace {

std::string_view span(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

const ReplyAssets& reply_assets() {
  static const ReplyAssets assets{
      span(rilo_reply_template, rilo_reply_template_end),
      span(rilo_reply_atmosphere, rilo_reply_atmosphere_end),
      span(rilo_reply_font, rilo_reply_font_end),
      span(rilo_reply_brand, rilo_reply_brand_end),
  };
  return assets;
}

}  // namespace rilo::native_sign_in
