// The web-platform-tests URL data, read from ../shared/testdata/wpt (skipped
// when that folder is absent). Every case must pass. The one allowance is
// for ICU releases older than 74: their IDNA mapping table is that of
// Unicode 15.0, and Unicode 15.1 changed how a few code points map. Browsers
// built on such an ICU (WebKitGTK, and so the program's own web view, on
// Debian 12) read those hosts as the older table does, browsers with a newer
// ICU as the data does; for those cases the older reading is checked instead.

#include <gtest/gtest.h>
#include <unicode/uversion.h>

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

// How a host reads under an IDNA table older than the data's.
struct OlderReading {
  std::optional<std::string> output;  // nullopt: refused
  const char* reason;
};

// toascii.json inputs whose reading depends on the ICU release.
std::map<std::string, OlderReading> to_ascii_older_readings() {
  if (U_ICU_VERSION_MAJOR_NUM >= 74) return {};
  const char* const kIgnored = "disallowed before Unicode 15.1, ignored since";
  const char* const kMapped = "disallowed before Unicode 15.1, mapped since";
  return {
      {"look\u180eout.net", {std::nullopt, kIgnored}},  // U+180E MONGOLIAN VOWEL SEPARATOR
      {"look\u206bout.net", {std::nullopt, kIgnored}},  // U+206B ACTIVATE ARABIC FORM SHAPING
      {"\u04c0.com", {std::nullopt, kMapped}},          // U+04C0 to U+04CF
      {"\U0002F868.com", {std::nullopt, kMapped}},      // U+2F868 to U+36FC
      {"\u2183.com", {std::nullopt, kMapped}},          // U+2183 to U+2184
      {"\u1e9e.com", {"ss.com", "mapped to \"ss\" before Unicode 15.1, to U+00DF since"}},
      {"\u1e9e.foo.com", {"ss.foo.com", "mapped to \"ss\" before Unicode 15.1, to U+00DF since"}},
  };
}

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
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = field(c, "input");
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
}

TEST(WptUrl, ToAscii) {
  auto data = load("toascii.json");
  if (!data) GTEST_SKIP() << "../shared/testdata/wpt is absent";
  const auto older_readings = to_ascii_older_readings();
  int cases = 0;
  int older_read = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = field(c, "input");
    SCOPED_TRACE("input " + Json(input).dump());
    std::optional<std::string> expected;
    if (!c["output"].is_null()) expected = field(c, "output");
    const char* reading = "as the data reads it";
    if (auto older = older_readings.find(input); older != older_readings.end()) {
      expected = older->second.output;
      reading = older->second.reason;
      ++older_read;
    }
    SCOPED_TRACE(reading);
    auto url = url::parse("https://" + input + "/x");
    if (!expected) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    const std::string& output = *expected;
    ASSERT_TRUE(url.has_value()) << "expected host " << output;
    EXPECT_EQ(url->host_port(), output);
    EXPECT_EQ(url->hostname(), output);
    EXPECT_EQ(url->pathname(), "/x");
    EXPECT_EQ(url->href(), "https://" + output + "/x");
  }
  EXPECT_GT(cases, 80);
  EXPECT_EQ(older_read, static_cast<int>(older_readings.size())) << "a listed input is no longer in the data";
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
