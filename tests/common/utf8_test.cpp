// UTF-8: the decoding step and everything built on it (strict and lossy
// decoding, validation with its fast ASCII path, encoding, trimming).

#include "common/utf8.hpp"

#include <glib.h>

#include <algorithm>
#include <random>

#include "common/json.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

constexpr char32_t R = kReplacementCharacter;

// One input with its exact decoding. An ill-formed run counts as one replacement for as long as it
// could still begin a character: F0 9F 98 gives one, while E0 80 AF gives three, because 80 cannot
// follow E0.
struct Case {
  const char* what;
  std::string bytes;
  std::u32string decoded;  // with U+FFFD for each maximal subpart
};

// The replacement counts are those of the WHATWG UTF-8 decoder.
const Case kCases[] = {
    {"empty", "", U""},
    {"ASCII with NUL", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    {"two, three and four bytes", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", U"\u00E9\u2713\U0001F600"},
    {"edges of each length", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     U"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF"},
    {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", U"\uD7FF\uE000"},
    {"byte order mark is kept",
     "\xEF\xBB\xBF"
     "a",
     U"\uFEFF"
     "a"},
    {"lone continuation bytes", "\x80\xBF", {R, R}},
    {"bytes that start nothing", "\xC0\xC1\xF5\xFF", {R, R, R, R}},
    {"overlong 2-byte form", "\xC0\xAF", {R, R}},
    {"overlong 3-byte form", "\xE0\x80\xAF", {R, R, R}},
    {"overlong 4-byte form", "\xF0\x80\x80\xAF", {R, R, R, R}},
    {"surrogate U+D800", "\xED\xA0\x80", {R, R, R}},
    {"surrogate U+DFFF", "\xED\xBF\xBF", {R, R, R}},
    {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
    {"2-byte form cut short", "\xC3", {R}},
    {"3-byte form cut short", "\xE2\x82", {R}},
    {"4-byte form cut short", "\xF0\x9F\x98", {R}},
    {"cut short by ASCII",
     "\xF0\x9F\x98"
     "A",
     {R, U'A'}},
    {"cut short by a new lead", "\xE2\x82\xC3\xA9", {R, U'\u00E9'}},
    {"two cut-short forms", "\xF0\x9F\x98\xE2\x82", {R, R}},
    {"continuation after a complete form", "\xC3\xA9\x80", {U'\u00E9', R}},
};

// No input in the table holds U+FFFD itself, so a count of zero means that the input is well
// formed.
std::size_t replacements(std::u32string_view text) { return static_cast<std::size_t>(std::ranges::count(text, R)); }

TEST(Utf8, DecodesByTheMaximalSubpartRule) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const bool well_formed = replacements(c.decoded) == 0;
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.decoded);
    EXPECT_EQ(lossy_utf8(c.bytes), encode_utf8(c.decoded));
    EXPECT_EQ(valid_utf8(c.bytes), well_formed);
    // The 40 ASCII bytes in front make the validator leave its fast path in the middle of the text
    // and judge the rest with the same result.
    EXPECT_EQ(valid_utf8(std::string(40, 'x') + c.bytes), well_formed);  // after a fast ASCII run
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), well_formed);
    // Strict decoding has a value only for well-formed input, so it is dereferenced only here.
    // Such input must also survive encoding and lossy decoding unchanged.
    if (well_formed) {
      EXPECT_EQ(*decode_utf8(c.bytes), c.decoded);
      EXPECT_EQ(encode_utf8(c.decoded), c.bytes);
      EXPECT_EQ(lossy_utf8(c.bytes), c.bytes);
    }
  }
}

TEST(Utf8, StepCoversExactlyTheSubpart) {
  struct StepCase {
    std::string bytes;
    // The length is the number of bytes the step uses up, for a fault too, and tells the caller
    // where the next step starts. Bytes after it are not part of the result.
    Utf8Step step;
  };
  const StepCase cases[] = {
      {"A\x80", {U'A', 1, true}},
      {"\xF0\x9F\x98\x80"
       "A",
       {U'\U0001F600', 4, true}},
      {"\xF0\x9F\x98"
       "A",
       {R, 3, false}},
      {"\xE0\x80\x80", {R, 1, false}},  // 80 cannot follow E0
      {"\xED\xA0\x80", {R, 1, false}},  // A0 cannot follow ED
      {"\xF4\x8F\xBF", {R, 3, false}},
      {"\xFF\x80", {R, 1, false}},
  };
  for (const auto& c : cases) {
    Utf8Step step = decode_utf8_step(c.bytes);
    EXPECT_EQ(step.code_point, c.step.code_point) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(step.length, c.step.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(step.valid, c.step.valid) << ::testing::PrintToString(c.bytes);
  }
  // The step must also work at compile time; otherwise this line does not build.
  static_assert(decode_utf8_step("\xC3\xA9").code_point == 0xE9);
}

TEST(Utf8, EncodesOnlyScalarValues) {
  EXPECT_EQ(encode_utf8(U"a\u00E9\U0010FFFF"), "a\xC3\xA9\xF4\x8F\xBF\xBF");
  // A surrogate and a value above U+10FFFF are not characters, so each is written as EF BF BD, the
  // encoding of U+FFFD.
  EXPECT_EQ(encode_utf8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Two independent checks on random bytes: GLib's validator (which refuses
// NUL, so none is drawn) and the JSON writer's replacement, which follows the
// same rule as the browsers.
TEST(Utf8, AgreesWithGlibAndTheJsonWriterOnRandomBytes) {
  std::mt19937 random(7);
  // The bytes sit at the edges of the ranges that decide what may follow a lead byte, so random
  // strings often hit valid, cut-short and overlong forms. Quotes, backslashes and characters that
  // JSON escapes are left out, so the JSON text below is just the string between quotes.
  const unsigned char pieces[] = {'a',  'Z',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                  0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 40, '\0');
    for (auto& c : text) c = static_cast<char>(pieces[random() % sizeof pieces]);
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(valid_utf8(text), g_utf8_validate_len(text.data(), text.size(), nullptr) == TRUE);
    EXPECT_EQ(to_json_text(Json(text)), "\"" + lossy_utf8(text) + "\"");
    // The strict decoder has a value here because the lossy text is always well formed.
    EXPECT_EQ(decode_utf8_lossy(text), *decode_utf8(lossy_utf8(text)));
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\nkey\n"), "key");
  EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0\xe3\x80\x80key\xe2\x80\xa8"), "key");  // U+00A0, U+3000, U+2028
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
  // U+200B differs from the white space U+2028 above only in its last byte, so the whole character
  // has to be decoded before it is judged.
  EXPECT_EQ(trim_unicode_whitespace(" \xe2\x80\x8b "), "\xe2\x80\x8b");  // U+200B is not white space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  // E2 80 could begin U+2028 but is cut short by the space. The space goes and the two bytes stay.
  EXPECT_EQ(trim_unicode_whitespace(" \xe2\x80 "), "\xe2\x80");  // an ill-formed sequence is kept
}

TEST(Utf8, ClassifiesControlsAndWhiteSpace) {
  // The values sit at the edges of the ranges: 1F and 7F are controls, while their neighbours 20
  // and 7E are not, and 9F is the last one before A0.
  for (unsigned c : {0x00, 0x1F, 0x7F, 0x80, 0x9F}) EXPECT_TRUE(is_control_character(c)) << c;
  for (unsigned c : {0x20, 0x7E, 0xA0, 0xFFFD}) EXPECT_FALSE(is_control_character(c)) << c;
  for (unsigned c : {0x09, 0x0D, 0x85, 0x1680, 0x200A, 0x3000}) EXPECT_TRUE(is_unicode_white_space(c)) << c;
  // 08 and 200B lie right beside the white space characters 09 and 200A, so a range that is one
  // too wide fails here.
  for (unsigned c : {0x08, 0x200B, 0xFEFF}) EXPECT_FALSE(is_unicode_white_space(c)) << c;
}

}  // namespace
}  // namespace rilo
