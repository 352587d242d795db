// The web-platform-tests URL data, read from ../shared/testdata/wpt (skipped
// when that folder is absent). Every case must pass except the few listed
// below, whose hosts need IDNA behaviour that libidn2 does not share with
// browsers; for those the parser fails the host rather than reading it
// differently.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/json.hpp"
#include "support/testing.hpp"
#include "url/host.hpp"
#include "url/url.hpp"

namespace rilo {
namespace {


using testing::read_file;
using testing::shared_testdata;

const char* const kSymbolRule =
    "libidn2 applies the IDNA2008 code point rules after the UTS #46 mapping; they refuse symbols "
    "such as this one, which the URL rules accept";
const char* const kOlderTable =
    "libidn2's IDNA mapping table predates Unicode 15.1, which changed how this code point maps";

// urltestdata.json inputs that are known to differ, with the reason.
const std::map<std::string, std::string> kUrlExceptions = {
    {"ftp://%e2%98%83", kSymbolRule},   // U+2603 SNOWMAN
    {"https://%e2%98%83", kSymbolRule}, // U+2603 SNOWMAN
};

// toascii.json inputs that are known to differ, with the reason.
const std::map<std::string, std::string> kToAsciiExceptions = {
    {"a\u2020--", kSymbolRule},  // U+2020 DAGGER; libidn2 also refuses "--" in positions 3 and 4
    {"-\u2020", kSymbolRule},    // U+2020 DAGGER; libidn2 also refuses a leading hyphen
    {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
     kSymbolRule},  // U+2020 DAGGER; libidn2 also refuses labels over 63 characters
    {"www.lookout\u2027net", kSymbolRule},  // U+2027 HYPHENATION POINT
    {"\u2665.net", kSymbolRule},            // U+2665 BLACK HEART SUIT
    {"look\u180eout.net", kOlderTable},     // U+180E: ignored in newer tables
    {"look\u206bout.net", kOlderTable},     // U+206B: ignored in newer tables
    {"\u04c0.com", kOlderTable},            // U+04C0: maps to U+04CF in newer tables
    {"\U0002F868.com", kOlderTable},        // U+2F868: maps to U+36FC in newer tables
    {"\u2183.com", kOlderTable},            // U+2183: maps to U+2184 in newer tables
    {"\u1e9e.com", kOlderTable},            // U+1E9E: maps to U+00DF, not "ss", in newer tables
    {"\u1e9e.foo.com", kOlderTable},
};

std::optional<Json> load(const std::string& name) {
  auto path = shared_testdata("wpt/" + name);
  if (!path) return std::nullopt;
  auto json = parse_json(read_file(*path));
  if (!json) {
    ADD_FAILURE() << name << ": " << json.error();
    return std::nullopt;
  }
  return *json;
}

std::string field(const Json& c, const char* key) { return c[key].get<std::string>(); }

TEST(WptUrl, UrlTestData) {
  auto data = load("urltestdata.json");
  if (!data) GTEST_SKIP() << "../shared/testdata/wpt is absent";
  int cases = 0;
  int skipped = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = field(c, "input");
    if (kUrlExceptions.contains(input)) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE("input " + Json(input).dump() + " base " + c["base"].dump());
    std::optional<url::Url> url;
    if (c["base"].is_null())
      url = url::parse(input);
    else
      url = url::parse(input, field(c, "base"));

    if (c.contains("failure")) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << "expected " << field(c, "href");
    EXPECT_EQ(url->href(), field(c, "href"));
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), field(c, "origin"));
    }
    EXPECT_EQ(url->protocol(), field(c, "protocol"));
    EXPECT_EQ(url->username, field(c, "username"));
    EXPECT_EQ(url->password, field(c, "password"));
    EXPECT_EQ(url->host_port(), field(c, "host"));
    EXPECT_EQ(url->hostname(), field(c, "hostname"));
    EXPECT_EQ(url->port_text(), field(c, "port"));
    EXPECT_EQ(url->pathname(), field(c, "pathname"));
    EXPECT_EQ(url->search(), field(c, "search"));
    EXPECT_EQ(url->hash(), field(c, "hash"));
    // The serialisation reads back as the same URL.
    auto again = url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
  EXPECT_GT(cases, 800);
  EXPECT_EQ(skipped, static_cast<int>(kUrlExceptions.size())) << "a listed exception is no longer in the data";
}

TEST(WptUrl, ToAscii) {
  auto data = load("toascii.json");
  if (!data) GTEST_SKIP() << "../shared/testdata/wpt is absent";
  int cases = 0;
  int skipped = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = field(c, "input");
    if (kToAsciiExceptions.contains(input)) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE("input " + Json(input).dump());
    auto url = url::parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    const std::string output = field(c, "output");
    ASSERT_TRUE(url.has_value()) << "expected host " << output;
    EXPECT_EQ(url->host_port(), output);
    EXPECT_EQ(url->hostname(), output);
    EXPECT_EQ(url->pathname(), "/x");
    EXPECT_EQ(url->href(), "https://" + output + "/x");
  }
  EXPECT_GT(cases, 80);
  EXPECT_EQ(skipped, static_cast<int>(kToAsciiExceptions.size())) << "a listed exception is no longer in the data";
}

TEST(WptUrl, PercentEncodingUtf8) {
  auto data = load("percent-encoding.json");
  if (!data) GTEST_SKIP() << "../shared/testdata/wpt is absent";
  for (const auto& c : *data) {
    if (!c.is_object() || !c["output"].contains("utf-8")) continue;
    const std::string input = field(c, "input");
    SCOPED_TRACE("input " + Json(input).dump());
    auto url = url::parse("https://doesnotmatter.invalid/?" + input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->search(), "?" + c["output"]["utf-8"].get<std::string>());
  }
}

}  // namespace
}  // namespace rilo
