// The parser's own guarantees beyond the shared web-platform data: what the
// program's callers rely on (component readings, path replacement, query
// pairs), hostile input, and the url-inspect tool.

#include "url/url.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "support/testing.hpp"
#include "url/encoding.hpp"
#include "url/form_urlencoded.hpp"

namespace rilo {
namespace {

// A fatal gtest assertion cannot be used in a function that returns a value, so this records a
// failure and hands back an empty Url. The test then goes on without reading an empty optional.
url::Url parsed(std::string_view text) {
  auto url = url::parse(text);
  if (!url) ADD_FAILURE() << "does not parse: " << text;
  return url.value_or(url::Url{});
}

TEST(Url, ReadsComponents) {
  struct Case {
    const char* input;
    const char* href;
    const char* origin;
    const char* host;
    const char* port;
  };
  // In the first case the scheme and host become lower case while the user info keeps its case,
  // port 443 disappears as the default for https, and /a/./b/../c shrinks to /a/c. In 0x7f.1 the
  // last part fills the remaining three bytes, which gives 127.0.0.1.
  const Case cases[] = {
      {"HTTPS://User:Pw@Example.COM:443/a/./b/../c?q=1#f", "https://User:Pw@example.com/a/c?q=1#f",
       "https://example.com", "example.com", ""},
      {"https://example.com:8443", "https://example.com:8443/", "https://example.com:8443", "example.com:8443", "8443"},
      {"http://0x7f.1:1470/", "http://127.0.0.1:1470/", "http://127.0.0.1:1470", "127.0.0.1:1470", "1470"},
      {"https://[0:0::1]/", "https://[::1]/", "https://[::1]", "[::1]", ""},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "null", "", ""},
      {"file:///etc/hosts", "file:///etc/hosts", "null", "", ""},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example", "xn--bcher-kva.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->host_port(), c.host);
    EXPECT_EQ(url->port_text(), c.port);
  }
}

TEST(Url, RefusesWhatIsNotAUrl) {
  // Several inputs sit just past a limit: 65536 is one above the highest port, and 256 is one
  // above the largest value of an IPv4 part.
  const char* const inputs[] = {"",
                                "example.com",
                                "https://",
                                "https://exa mple.com/",
                                "https://example.com:65536/",
                                "https://[::1/",
                                "http://user@/",
                                "https://%zz/",
                                "https://1.2.3.256/"};
  for (const char* input : inputs) EXPECT_FALSE(url::parse(input).has_value()) << input;
}

TEST(Url, HostileInputIsReadSafely) {
  // Invalid UTF-8 reads as U+FFFD, NUL bytes are ordinary code points, and
  // long input neither overflows nor takes long.
  auto url = url::parse(std::string("https://x/\xFF\xC0\x80", 13) + std::string(1, '\0') + "y");
  ASSERT_TRUE(url.has_value());
  // The bytes FF, C0 and 80 each turn into a U+FFFD of their own, hence three times EF BF BD,
  // followed by the NUL as %00.
  EXPECT_EQ(url->pathname(), "/%EF%BF%BD%EF%BF%BD%EF%BF%BD%00y");

  // Going up from the root stays at the root, so 20,000 such steps still leave a single slash.
  std::string deep = "https://example.com";
  for (int i = 0; i < 20000; ++i) deep += "/..";
  EXPECT_EQ(parsed(deep).href(), "https://example.com/");

  // The port must be refused as out of range, however many digits it has, and must not wrap round
  // to a valid number.
  std::string port = "https://example.com:" + std::string(10000, '9') + "/";
  EXPECT_FALSE(url::parse(port).has_value());
  EXPECT_FALSE(url::parse("https://" + std::string(100000, '[') + "/").has_value());
}

// Raw bytes in a path and percent-escaped bytes in a query are read by the
// program's one UTF-8 decoder: the same U+FFFD count as everywhere else.
TEST(Url, ReadsIllFormedUtf8AsTheCommonDecoderDoes) {
  // In order: two sequences cut short, an overlong slash, a surrogate, a value above U+10FFFF, and
  // a cut sequence before a letter. The last literal is split because the A would otherwise be
  // read as another hex digit of the escape.
  const std::string samples[] = {"\xF0\x9F\x98\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                 "\xE2\x82"
                                 "A"};
  for (const auto& bytes : samples) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    // The path is given the raw bytes, so the parser has to decode them itself. The expected text
    // decodes first with lossy_utf8 and escapes afterwards.
    EXPECT_EQ(parsed("https://x/" + bytes).pathname(),
              "/" + url::percent_encode(lossy_utf8(bytes), url::EncodeSet::Path));
    // Here the raw bytes are escaped before parsing, so the ill-formed sequence appears only once
    // the form parser has undone the percent-escapes.
    auto pairs = url::form_urlencoded_parse("u=" + url::percent_encode(bytes, url::EncodeSet::Component));
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, lossy_utf8(bytes));
    // U+FFFD is no code point a domain may hold.
    EXPECT_FALSE(url::parse("https://a" + url::percent_encode(bytes, url::EncodeSet::Component) + "/").has_value());
  }
}

TEST(Url, SetPathnameReplacesThePath) {
  auto url = parsed("https://login.example/tenant/?x");
  url.set_pathname("/tenant");
  EXPECT_EQ(url.href(), "https://login.example/tenant?x");
  // An https URL cannot have an empty path, so the setter leaves a single slash.
  url.set_pathname("");
  EXPECT_EQ(url.pathname(), "/");
  // The missing leading slash is added, "a b" is removed again by the dot-dot step, and ? and #
  // are escaped so that they cannot begin a query or fragment.
  url.set_pathname("a b/../c?#");
  EXPECT_EQ(url.pathname(), "/c%3F%23");

  // A mailto URL has an opaque path without segments, and setting the pathname leaves it
  // unchanged.
  auto opaque = parsed("mailto:x");
  opaque.set_pathname("/y");
  EXPECT_EQ(opaque.href(), "mailto:x");
}

TEST(Url, AppendsQueryPairsInOrder) {
  auto url = parsed("https://login.example/t/oauth2/v2.0/authorize");
  url.append_query_pair("client_id", "abc-123");
  url.append_query_pair("redirect_uri", "http://localhost:4711");
  url.append_query_pair("scope", "openid profile offline_access");
  // Raw JSON as a value shows that quotes, braces and colons are escaped, while the underscores in
  // the names stay as they are.
  url.append_query_pair("claims", R"({"id_token":{"auth_time":{"essential":true}}})");
  EXPECT_EQ(url.search(),
            "?client_id=abc-123&redirect_uri=http%3A%2F%2Flocalhost%3A4711&scope=openid+profile+offline_access"
            "&claims=%7B%22id_token%22%3A%7B%22auth_time%22%3A%7B%22essential%22%3Atrue%7D%7D%7D");
  // Existing query text is kept; the pairs read back in order.
  auto with_query = parsed("https://a.example/?x=1");
  // The URL already has a query, so the new pair is joined with & and no second question mark is
  // added. The space is written as + and read back as a space.
  with_query.append_query_pair("y", "2 3");
  EXPECT_EQ(with_query.search(), "?x=1&y=2+3");
  EXPECT_EQ(with_query.query_pairs(), (url::FormPairs{{"x", "1"}, {"y", "2 3"}}));
  EXPECT_TRUE(parsed("https://a.example/").query_pairs().empty());
  // A callback's pairs, repeated keys included, as the listener reads them.
  EXPECT_EQ(parsed("http://localhost/?code=a%2Bb+c&state=s1&state=s2&iss=https%3A%2F%2Fidp").query_pairs(),
            (url::FormPairs{{"code", "a+b c"}, {"state", "s1"}, {"state", "s2"}, {"iss", "https://idp"}}));
}

TEST(FormUrlencoded, SerializesTheStandardByteSet) {
  // Besides letters and digits only these four marks stay unescaped. The tilde is not one of them,
  // which the next check shows as %7E.
  EXPECT_EQ(url::form_urlencoded_encode("azAZ09*-._"), "azAZ09*-._");
  EXPECT_EQ(url::form_urlencoded_encode(" !\"#$%&'()+,/:;<=>?@[\\]^`{|}~"),
            "+%21%22%23%24%25%26%27%28%29%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E");
  // Escaping works byte by byte, so one accented letter becomes two escapes.
  EXPECT_EQ(url::form_urlencoded_encode("\xC3\xA9\n"), "%C3%A9%0A");
  EXPECT_EQ(url::form_urlencoded_serialize({{"a b", "c&d"}, {"", ""}, {"e", "="}}), "a+b=c%26d&=&e=%3D");
}

TEST(FormUrlencoded, ParsesPairsInOrder) {
  using Pairs = url::FormPairs;
  struct Case {
    const char* text;
    Pairs pairs;
  };
  // Empty pieces between ampersands give no pair, but a piece lacking its name or value does, with
  // an empty string there. Only the first = splits, so a=b=c has the value b=c. Broken escapes
  // stay as text, and a decoded FF byte becomes U+FFFD.
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"q=a+b%20c%2B", {{"q", "a b c+"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"u=%C3%A9%FF", {{"u", "\xC3\xA9\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(url::form_urlencoded_parse(c.text), c.pairs) << c.text;
  // The values contain characters that mean something in the format itself (+, =, a space) and a
  // multi-byte character, so the round trip fails if either side misses an escape.
  Pairs round = {{"state", "a-b_c"}, {"code", "0.A+b/c=="}, {"x y", "\xE2\x82\xAC"}};
  EXPECT_EQ(url::form_urlencoded_parse(url::form_urlencoded_serialize(round)), round);
}

// url-inspect, as a real process fed a few lines.
TEST(UrlInspect, AnswersEachLine) {
  testing::TempDir dir;
  // The lines are a relative reference with a base, an invalid URL without one, a relative
  // reference with an unusable base, and text that is not JSON. The tool has to go on after each
  // bad line.
  testing::write_file(dir / "in.jsonl",
                      "{\"input\": \"../x?y#z\", \"base\": \"https://A.example:8080/p/q\"}\n"
                      "{\"input\": \"https://\", \"base\": null}\n"
                      "{\"input\": \"/x\", \"base\": \"not a url\"}\n"
                      "not json\n");
  std::string command = testing::binary_path("url-inspect") + " < " + dir / "in.jsonl";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the process and yields its exit status, so the output is read to the end
  // first. Bad input lines must not make the tool exit with an error.
  ASSERT_EQ(WEXITSTATUS(pclose(pipe)), 0);

  std::vector<Json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    lines.push_back(MUST(parse_json(out.substr(start, end - start))));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  // Against /p/q the reference starts in /p/, and the dot-dot step leads to the root, giving /x.
  // Port 8080 stays because it is not the default for https.
  EXPECT_EQ(lines[0], (Json{{"href", "https://a.example:8080/x?y#z"},
                            {"origin", "https://a.example:8080"},
                            {"protocol", "https:"},
                            {"username", ""},
                            {"password", ""},
                            {"host", "a.example:8080"},
                            {"hostname", "a.example"},
                            {"port", "8080"},
                            {"pathname", "/x"},
                            {"search", "?y"},
                            {"hash", "#z"}}));
  // A URL that cannot be parsed is an ordinary answer marked failure. A line that is not JSON gets
  // an error member instead, so the two can be told apart.
  EXPECT_EQ(lines[1], (Json{{"failure", true}}));
  EXPECT_EQ(lines[2], (Json{{"failure", true}}));
  EXPECT_TRUE(lines[3].contains("error"));
}

}  // namespace
}  // namespace rilo
