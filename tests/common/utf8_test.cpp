// UTF-8 well-formedness (fast ASCII path included) and Unicode trimming.

#include <glib.h>

#include <random>

#include "common/utf8.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

TEST(Utf8, WellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII text that is longer than sixteen bytes", true},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", true},
      {"\xc3", false},                               // truncated
      {"0123456789abcdef\xc3", false},               // truncated after a fast run
      {"\xc0\xaf", false},                           // overlong
      {"\xe0\x80\xaf", false},                       // overlong
      {"\xed\xa0\x80", false},                       // surrogate
      {"\xf4\x90\x80\x80", false},                   // above U+10FFFF
      {"\x80", false},                               // stray continuation
      {std::string(40, 'a') + "\xff" + "b", false},  // after a fast run
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

// GLib refuses NUL, which UTF-8 allows, so none is drawn.
TEST(Utf8, AgreesWithGlibOnRandomBytes) {
  std::mt19937 random(7);
  const unsigned char pieces[] = {'a', 'Z', 0x01, 0x7f, 0x80, 0xbf, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 40, '\0');
    for (auto& c : text) c = static_cast<char>(pieces[random() % sizeof pieces]);
    EXPECT_EQ(valid_utf8(text), g_utf8_validate_len(text.data(), text.size(), nullptr) == TRUE)
        << ::testing::PrintToString(text);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\nkey\n"), "key");
  EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0\xe3\x80\x80key\xe2\x80\xa8"), "key");  // U+00A0, U+3000, U+2028
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
  EXPECT_EQ(trim_unicode_whitespace(" \xe2\x80\x8b "), "\xe2\x80\x8b");  // U+200B is not white space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

}  // namespace
}  // namespace rilo
