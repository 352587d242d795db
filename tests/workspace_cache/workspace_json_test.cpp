// The workspace check: shape of the top level, and the reader's error text
// with line and column for texts that are not JSON.

#include "workspace_cache/workspace_json.hpp"

#include <random>

#include "support/testing.hpp"

namespace rilo::workspace_cache {
namespace {

using namespace std::string_literals;

// A text that is JSON but not a workspace is a successful answer with another shape, not an error.
// So all the cases here are valid JSON, and an error from the reader fails the test instead of
// counting as "not supported".
TEST(WorkspaceJson, OnlyIntegerOneAndAStringTenantAreSupported) {
  struct Case {
    std::string text;
    bool supported;
  };
  const Case cases[] = {
      {R"({"schemaVersion":1,"tenantId":"t"})", true},
      {" \n{ \"tenantId\" : \"\" ,\r\n\t\"schemaVersion\" : 1 , \"extra\": [1, {\"x\": null}] } \n", true},
      {R"({"schema\u0056ersion":1,"tenant\u0049d":"t"})", true},
      {R"({"schemaVersion":1.0,"tenantId":"t"})", false},
      {R"({"schemaVersion":"1","tenantId":"t"})", false},
      {R"({"schemaVersion":2,"tenantId":"t"})", false},
      {R"({"schemaVersion":1e0,"tenantId":"t"})", false},
      {R"({"schemaVersion":-1,"tenantId":"t"})", false},
      {R"({"schemaVersion":true,"tenantId":"t"})", false},
      {R"({"schemaVersion":1,"tenantId":7})", false},
      {R"({"schemaVersion":1,"tenantId":null})", false},
      {R"({"schemaVersion":1})", false},
      {R"({"tenantId":"t"})", false},
      {R"({"nested":{"schemaVersion":1,"tenantId":"t"}})", false},
      {R"([{"schemaVersion":1,"tenantId":"t"}])", false},
      {R"("schemaVersion")", false},
      // A key given twice: the last value counts, as in JSON.parse.
      {R"({"schemaVersion":2,"tenantId":"t","schemaVersion":1})", true},
      {R"({"schemaVersion":1,"tenantId":"t","schemaVersion":{}})", false},
  };
  for (const auto& c : cases) {
    auto shape = inspect_workspace_json(c.text);
    // Stops before the next line, which reads the value and may do so only when there is one.
    ASSERT_TRUE(shape) << c.text << ": " << shape.error();
    EXPECT_EQ(*shape == WorkspaceShape::Supported, c.supported) << c.text;
  }
}

// Lines and columns start at 1. A text that ends too early is reported one past its last byte: the
// five bytes of {"a": give column 6.
TEST(WorkspaceJson, ErrorTextNamesTheProblemLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {R"({"a":)", "EOF while parsing an object at line 1 column 6"},
      {"[1,", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":"xy)", "EOF while parsing a string at line 1 column 9"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"{\n  \"schemaVersion\": 1,\n  \"tenantId\": tru\n}", "invalid literal at line 3 column 18"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {R"(["\x"])", "invalid escape at line 1 column 3"},
      {R"(["\u12G4"])", "invalid escape at line 1 column 7"},
      {R"(["\udc00"])", "invalid unicode code point at line 1 column 3"},
      {R"(["\ud800x"])", "invalid unicode code point at line 1 column 3"},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"a\0\"]"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"{}\0"s, "trailing characters at line 1 column 3"},
      {"[\"\xff\"]", "invalid UTF-8 at line 1 column 3"},
      {"[\"\xed\xa0\x80\"]", "invalid UTF-8 at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      // Columns count bytes: "é" takes two.
      {"[\n\"\xc3\xa9\", x]", "expected value at line 2 column 7"},
  };
  for (const auto& c : cases) {
    auto shape = inspect_workspace_json(c.text);
    ASSERT_FALSE(shape) << ::testing::PrintToString(c.text);
    EXPECT_EQ(shape.error(), c.error) << ::testing::PrintToString(c.text);
  }
}

TEST(WorkspaceJson, DeepNestingNeitherCrashesNorIsRefused) {
  // A reader that calls itself once per level would risk running out of stack at this depth.
  const std::size_t depth = 1'000'000;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // The closed text is valid JSON with a list at the top, so it is unsupported rather than an
  // error.
  EXPECT_EQ(inspect_workspace_json(nested), WorkspaceShape::Unsupported);
  EXPECT_EQ(inspect_workspace_json(std::string(depth, '[')),
            fail("EOF while parsing a list at line 1 column " + std::to_string(depth + 1)));
}

// Mutated documents are accepted exactly when a second, independent reader
// accepts them. Exponents are left out: numbers beyond double range are
// refused there and accepted here.
TEST(WorkspaceJson, AgreesWithAnotherReaderOnMutatedDocuments) {
  const std::string seeds[] = {
      R"({"a":[1,25.5,-0,true,false,null,"x\u00e9\n\/"],"b":{"c":{}}})",
      R"([[],{},"\ud83d\ude00",0.125,"caf)"
      "\xc3\xa9"
      R"(",{"k":[null]}])",
      R"({"schemaVersion":1,"tenantId":"t"})",
  };
  // The alphabet has no letter e, so no edit writes one. The bytes from \xc3 on are pieces of
  // UTF-8 sequences, so edits also make broken or misplaced ones.
  const std::string alphabet = "{}[],:\"\\u0123456789.-+tfnrlasb \x01\xc3\xa9\xed\xa0\x80\xff";
  // The fixed seed gives the same documents on every run, so a failure can be repeated.
  std::mt19937 random(20240611);
  for (int i = 0; i < 30000; ++i) {
    std::string text = seeds[random() % std::size(seeds)];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // The position may be one past the end, which suits an insertion. Erasing and replacing have
      // no byte there and leave the text as it is.
      std::size_t at = random() % (text.size() + 1);
      char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    // Only acceptance is compared: a document of an unsupported shape still has a value here.
    EXPECT_EQ(inspect_workspace_json(text).has_value(), nlohmann::json::accept(text)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace rilo::workspace_cache
