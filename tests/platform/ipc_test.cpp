/*
 * Checks the rules for turning a raw request into a command with arguments, and an outcome back
 * into a status and body. Commands come from the path, arguments from a JSON body or from a header
 * beside a binary body, and size and origin limits are tried at their edges. The tests are plain
 * calls on values with no host running, and in the tables a null or empty expectation means the
 * input is refused.
 */
#include "platform/ipc.hpp"

#include <gtest/gtest.h>

namespace rilo::platform::ipc {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Escapes are decoded before the name is judged: %7C becomes the allowed bar, while %2F and %20
// become a slash and a blank, which no name may hold. %zz and %4 are not complete hex escapes and
// are refused too.
TEST(IpcWire, CommandNamesComeFromThePath) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: refused
  } cases[] = {
      {"/finish_quit", "finish_quit"},
      {"/window%7Cminimize", "window|minimize"},
      {"/window|minimize", "window|minimize"},
      {"/", nullptr},
      {"", nullptr},
      {"/a%2Fb", nullptr},
      {"/a%20b", nullptr},
      {"/%zz", nullptr},
      {"/%4", nullptr},
      {"/../finish_quit", nullptr},
  };
  for (const auto& c : cases) {
    auto name = command_from_path(c.path);
    if (c.name)
      EXPECT_EQ(name.value_or("<refused>"), c.name) << c.path;
    else
      EXPECT_FALSE(name.has_value()) << c.path;
  }
  // Each letter would be allowed by itself; 129 of them are too many.
  EXPECT_FALSE(command_from_path("/" + std::string(129, 'a')).has_value());
}

// An empty, blank or null body means a call without arguments. Arrays and strings are refused
// because arguments go by name, and a repeated key is refused instead of letting one of its values
// win.
TEST(IpcWire, JsonBodiesAreObjectsOfNamedArguments) {
  struct Case {
    const char* body;
    const char* args;  // nullptr: refused
  } cases[] = {
      {R"({"sessionId": "x", "bytes": [1, 2]})", R"({"sessionId":"x","bytes":[1,2]})"},
      {"", "{}"},
      {"  \n", "{}"},
      {"null", "{}"},
      {"[1, 2]", nullptr},
      {"\"text\"", nullptr},
      {R"({"a": )", nullptr},
      {R"({"a": 1, "a": 2})", nullptr},
  };
  for (const auto& c : cases) {
    auto call = parse_call({"/finish_quit", "application/json", std::nullopt, std::nullopt, bytes_of(c.body)});
    if (c.args) {
      ASSERT_TRUE(call.has_value()) << c.body << ": " << call.error();
      // Comparing serialized text ignores the spacing of the input: the blanks after the colons
      // and commas of the first case are gone here.
      EXPECT_EQ(to_json_text(call->args), c.args);
      EXPECT_TRUE(call->binary_args.empty());
    } else {
      EXPECT_FALSE(call.has_value()) << c.body;
    }
  }
}

TEST(IpcWire, BinaryBodiesCarryOneByteArgumentAndTheRestInAHeader) {
  Bytes chunk = {0, 1, 2, 255};
  // The fields are path, content type, encoded arguments, key of the body, and body. In the
  // arguments %C3%A9 is the two UTF-8 bytes of é, so decoding has to work on bytes and not on
  // characters.
  auto call = parse_call({"/write_original_save", "application/octet-stream; charset=binary",
                          "%7B%22sessionId%22%3A%22ab%C3%A9%22%7D", "bytes", chunk});
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->command, "write_original_save");
  EXPECT_EQ(to_json_text(call->args), R"({"sessionId":"abé"})");
  ASSERT_EQ(call->binary_args.count("bytes"), 1u);
  EXPECT_EQ(call->binary_args.at("bytes"), chunk);

  // Without other arguments the header may be left out.
  auto only_bytes = parse_call({"/export_binary", "Application/Octet-Stream", std::nullopt, "bytes", chunk});
  // The content type is matched without regard to case, and the first call shows that parameters
  // after a semicolon do not matter either.
  ASSERT_TRUE(only_bytes.has_value());
  EXPECT_EQ(to_json_text(only_bytes->args), "{}");

  // Each entry breaks one rule. %5B1%5D decodes to [1], which is no object, and
  // %7B%22bytes%22%3A1%7D decodes to {"bytes":1}, which names the same argument as the body's key.
  struct Refused {
    const char* what;
    RawRequest request;
  } refused[] = {
      {"no key header", {"/x", "application/octet-stream", std::nullopt, std::nullopt, chunk}},
      {"empty key", {"/x", "application/octet-stream", std::nullopt, "", chunk}},
      {"args not encoded", {"/x", "application/octet-stream", "%zz", "bytes", chunk}},
      {"args not an object", {"/x", "application/octet-stream", "%5B1%5D", "bytes", chunk}},
      {"key given twice", {"/x", "application/octet-stream", "%7B%22bytes%22%3A1%7D", "bytes", chunk}},
      {"key header on a JSON body", {"/x", "application/json", std::nullopt, "bytes", bytes_of("{}")}},
  };
  // The loop variable is a non-const reference so that each request can be moved into the parser.
  for (auto& r : refused) EXPECT_FALSE(parse_call(std::move(r.request)).has_value()) << r.what;
}

// No length comes back for a missing header and for a malformed one alike. Leading zeros are fine,
// so 007 gives 7, but signs, blanks, hex and exponents are not. The long run of nines exceeds a
// 64-bit size, whose maximum is about 1.8e19, and must not wrap to a small number.
TEST(IpcWire, ANamedBodyLengthIsPlainDecimalDigits) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::size_t> length;
  } cases[] = {
      {"1048576", 1048576},
      {"0", 0},
      {"007", 7},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e6", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(body_length_hint(c.header), c.length) << c.header.value_or("<none>");
}

TEST(IpcWire, OversizedBodiesAreRefused) {
  // One byte over the limit in an otherwise valid call, so that only the size can cause the
  // refusal.
  Bytes big(kMaxBodyBytes + 1, 'a');
  auto call = parse_call({"/x", "application/octet-stream", std::nullopt, "bytes", std::move(big)});
  ASSERT_FALSE(call.has_value());
  EXPECT_NE(call.error().find("larger than"), std::string::npos);
}

TEST(IpcWire, TheArgsHeaderHasItsOwnLimit) {
  Bytes chunk = {1};
  // {"name":"xxx..."} percent-encoded, exactly at the limit and one byte over.
  auto header = [](std::size_t size) {
    // The head has 19 characters and the tail 6, so size must be at least 25; below that the
    // unsigned subtraction would wrap.
    std::string head = "%7B%22name%22%3A%22", tail = "%22%7D";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  std::string at_limit = header(kMaxArgsHeaderBytes), over = header(kMaxArgsHeaderBytes + 1);
  auto accepted = parse_call({"/x", "application/octet-stream", at_limit, "bytes", chunk});
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  // The limit counts encoded bytes. Of the 65536 allowed, 25 are the frame, so 65511 x's must
  // arrive, which also shows that nothing was cut off.
  EXPECT_EQ(accepted->args["name"].get<std::string>().size(), kMaxArgsHeaderBytes - 25);
  auto refused = parse_call({"/x", "application/octet-stream", over, "bytes", chunk});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the Rilo-Args header is larger than 65536 bytes");
}

TEST(IpcWire, OnlyTheAppOriginShowingAnAppPageCounts) {
  struct Case {
    std::optional<std::string_view> origin;
    const char* page;
    bool app;
  } cases[] = {
      {"rilo://localhost", "rilo://localhost/index.html", true},
      {"rilo://localhost", "rilo://localhost", true},
      {"rilo://localhost", "rilo://localhost/a?b#c", true},
      {std::nullopt, "rilo://localhost/index.html", false},
      {"null", "rilo://localhost/index.html", false},
      {"https://evil.example", "rilo://localhost/index.html", false},
      {"rilo://localhost", "https://evil.example/", false},
      {"rilo://localhost", "rilo://localhost.evil.example/", false},
      {"rilo://localhost:8080", "rilo://localhost:8080/", false},
      {"RILO://localhost", "rilo://localhost/", false},
      {"rilo://localhost", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(from_app_origin(c.origin, c.page), c.app) << c.origin.value_or("<none>") << " " << c.page;
}

// Both bodies are JSON, so an error that is plain text keeps its quotes.
TEST(IpcWire, AnswersCarryTheValueOrTheError) {
  auto ok = answer_for(CommandOutcome(Json{{"a", 1}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"a":1})");
  auto err = answer_for(CommandOutcome(std::unexpected(Json("Original saving is unavailable."))));
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.body, R"("Original saving is unavailable.")");
}

// The whole body is compared, quotes included, so a change of wording in a refusal has to be made
// here too.
TEST(IpcWire, RefusalsNameTheRuleAndUnknownNamesSaySo) {
  struct {
    CallVerdict why;
    int status;
    const char* body;
  } cases[] = {
      {CallVerdict::RefusedWindow, 403,
       R"("Command `finish_quit` was refused: only the main window may call commands.")"},
      {CallVerdict::RefusedOrigin, 403,
       R"("Command `finish_quit` was refused: only the application's own pages may call commands.")"},
      {CallVerdict::UnknownCommand, 404, R"("Command `finish_quit` is not known.")"},
  };
  for (const auto& c : cases) {
    auto answer = refusal_answer("finish_quit", c.why);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.body);
  }
}

// The third argument replaces the built-in origin and does not add to it: with the development
// server named, the rilo pages are refused, and so is a neighbouring port.
TEST(IpcWire, ADevelopmentServerIsTheAppOriginOnlyWhereItIsNamed) {
  constexpr std::string_view dev = "http://127.0.0.1:5173";
  EXPECT_TRUE(from_app_origin("http://127.0.0.1:5173", "http://127.0.0.1:5173/index.html", dev));
  EXPECT_FALSE(from_app_origin("http://127.0.0.1:5174", "http://127.0.0.1:5174/index.html", dev));
  EXPECT_FALSE(from_app_origin("rilo://localhost", "rilo://localhost/index.html", dev));
  EXPECT_FALSE(from_app_origin("http://127.0.0.1:5173", "http://127.0.0.1:5173/", kAppOrigin));
}

}  // namespace
}  // namespace rilo::platform::ipc
