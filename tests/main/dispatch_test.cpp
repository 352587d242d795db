/*
 * Checks how a command table reads arguments and delivers answers, by sending invocations through
 * dispatch and looking at the outcome that comes back. The call helper builds an invocation, waits
 * for its answer and counts how often it was answered. The extraction tests reach it through
 * run_cases, which wraps one extractor in an echoing handler and walks a table of inputs. Later
 * tests cover unknown names, handlers that throw or answer early, the thread a handler runs on,
 * and a responder dropped without an answer. Expected error texts are spelled out, so rewording
 * one in the program means changing it here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/broker_error.hpp"
#include "core/commands.hpp"
#include "native_sign_in/oidc_config_arg.hpp"
#include "support/fake_app.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace platform;

using testing::FakeApp;

// Shared by the waiting test and the responder's callback, which may run on another thread, so the
// counter is atomic. It goes on counting after the first answer so that a second one is noticed.
struct Answer {
  std::atomic<int> count{0};
  std::promise<CommandOutcome> outcome;
};

// Dispatches one call and returns its single answer.
CommandOutcome call(const CommandTable& table, App& app, const std::string& command, Json args,
                    std::shared_ptr<Window> window = nullptr, std::map<std::string, Bytes, std::less<>> binary = {}) {
  // Held by shared_ptr because the callback keeps its own reference: an answer that arrives after
  // this function has returned still finds a live counter and promise.
  auto answer = std::make_shared<Answer>();
  auto future = answer->outcome.get_future();
  Invocation inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.binary_args = std::move(binary);
  inv.window = std::move(window);
  inv.responder = platform::Responder([answer](CommandOutcome o) {
    // Just the first answer may fill the promise, since a second set_value would throw
    // std::future_error. Later answers only raise the count, which is checked below.
    if (answer->count++ == 0) answer->outcome.set_value(std::move(o));
  });
  // A true result means the table took the command on. The answer may still be on its way from
  // another thread, hence the wait on the future.
  EXPECT_TRUE(table.dispatch(app, inv));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = future.get();
  // Gives a second answer from another thread a moment to arrive before the count is read; without
  // the pause it could come too late to be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answer->count.load(), 1) << "answered more than once";
  return outcome;
}

// Builds the text that a failed extraction must produce, with key and command in backticks and the
// reason after the colon. The tests pass the same command name here and to run_cases, because the
// message names the command that was called.
std::string arg_error(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// A command whose handler echoes one extracted argument of the kind given.
CommandTable echo_table(const std::string& command, std::function<Arg<Json>(CallContext&)> extract) {
  CommandTable table;
  // TRY unwraps the extracted value or returns its error from the handler at once, so a failed
  // extraction becomes the command's own error, and a good one comes back as the success value.
  table.set_handler(command, [extract](CallContext& c) -> CommandOutcome { return ok(TRY(extract(c))); });
  return table;
}

// One row of an extraction table. The name is used just to label a failing assertion; either value
// or error applies, never both.
struct ExtractionCase {
  const char* name;
  Json args;
  // An empty optional means the call must be refused. Json(nullptr) is different: it means the
  // call must succeed and give JSON null, as an absent optional argument does.
  std::optional<Json> value;  // expected success value
  std::string error;          // expected error text otherwise
};

// Runs the rows against one app and one table, so an extractor must not depend on state left by an
// earlier row. A failed ASSERT leaves this function and skips the remaining rows, while a failed
// EXPECT lets them run.
void run_cases(const std::string& command, const std::function<Arg<Json>(CallContext&)>& extract,
               const std::vector<ExtractionCase>& cases) {
  FakeApp app;
  auto table = echo_table(command, extract);
  for (const auto& c : cases) {
    auto got = call(table, app, command, c.args);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // The error is compared as a JSON string, because a command's error is itself a JSON value
      // and may also be an object, as the broker errors further down are.
      EXPECT_EQ(got.error(), Json(c.error)) << c.name;
    }
  }
}

TEST(ArgumentExtraction, Strings) {
  const std::string cmd = "export_text";
  // An empty string is a valid value, and a key holding null counts as present with the wrong
  // type, so null and a missing key give different reasons. Keys are matched with their case: Name
  // does not satisfy name.
  run_cases(cmd, [](CallContext& c) -> Arg<Json> { return Json(TRY(c.string("name"))); },
            {
                {"present", {{"name", "a.txt"}}, Json("a.txt"), ""},
                {"empty", {{"name", ""}}, Json(""), ""},
                {"missing", Json::object(), std::nullopt, arg_error("name", cmd, "missing required key")},
                {"null", {{"name", nullptr}}, std::nullopt, arg_error("name", cmd, "expected a string")},
                {"number", {{"name", 3}}, std::nullopt, arg_error("name", cmd, "expected a string")},
                {"other key case", {{"Name", "a"}}, std::nullopt, arg_error("name", cmd, "missing required key")},
            });
}

TEST(ArgumentExtraction, OptionalStringsAndBooleans) {
  const std::string cmd = "save_workspace";
  run_cases(cmd,
            [](CallContext& c) -> Arg<Json> {
              // For optional arguments a missing key and an explicit null both give an empty
              // optional, which the lambda turns into JSON null. A value of the wrong type is
              // still an error and is not treated as absent.
              auto s = TRY(c.optional_string("scope"));
              return s ? Json(*s) : Json(nullptr);
            },
            {
                {"missing", Json::object(), Json(nullptr), ""},
                {"null", {{"scope", nullptr}}, Json(nullptr), ""},
                {"string", {{"scope", "m-1"}}, Json("m-1"), ""},
                {"bool", {{"scope", true}}, std::nullopt, arg_error("scope", cmd, "expected a string or null")},
            });
  const std::string cmd2 = "workforce_session_refresh";
  run_cases(cmd2,
            [](CallContext& c) -> Arg<Json> {
              // Nothing is converted to a boolean: the string true and the number 1 are both
              // refused. The false row shows that a given false stays distinct from an absent
              // value.
              auto b = TRY(c.optional_bool("force"));
              return b ? Json(*b) : Json(nullptr);
            },
            {
                {"missing", Json::object(), Json(nullptr), ""},
                {"null", {{"force", nullptr}}, Json(nullptr), ""},
                {"true", {{"force", true}}, Json(true), ""},
                {"false", {{"force", false}}, Json(false), ""},
                {"string", {{"force", "true"}}, std::nullopt, arg_error("force", cmd2, "expected a boolean or null")},
                {"number", {{"force", 1}}, std::nullopt, arg_error("force", cmd2, "expected a boolean or null")},
            });
}

TEST(ArgumentExtraction, UnsignedIntegers) {
  const std::string cmd = "begin_original_save";
  // The numbers are written as JSON text so that they pass through the real parser. This matters
  // for 18446744073709551616, which is 2^64, one more than the largest 64-bit value, and so cannot
  // be written as an ordinary C++ integer literal.
  auto parsed = [](const char* text) { return parse_json(text).value(); };
  // What counts is how the number is written, not just its value: 1.0 is refused like 1.5 although
  // it is whole. A negative integer gets a reason of its own, while fractions and numbers that are
  // too large share one.
  run_cases(cmd, [](CallContext& c) -> Arg<Json> { return Json(TRY(c.u64("byteLength"))); },
            {
                {"zero", parsed(R"({"byteLength":0})"), Json(0u), ""},
                {"max", parsed(R"({"byteLength":18446744073709551615})"), Json(18446744073709551615ull), ""},
                {"negative", parsed(R"({"byteLength":-1})"), std::nullopt,
                 arg_error("byteLength", cmd, "expected a non-negative integer, got a negative number")},
                {"fraction", parsed(R"({"byteLength":1.5})"), std::nullopt,
                 arg_error("byteLength", cmd, "expected a non-negative integer that fits 64 bits")},
                {"integral float", parsed(R"({"byteLength":1.0})"), std::nullopt,
                 arg_error("byteLength", cmd, "expected a non-negative integer that fits 64 bits")},
                {"too large", parsed(R"({"byteLength":18446744073709551616})"), std::nullopt,
                 arg_error("byteLength", cmd, "expected a non-negative integer that fits 64 bits")},
                {"string", parsed(R"({"byteLength":"5"})"), std::nullopt,
                 arg_error("byteLength", cmd, "expected a non-negative integer")},
                {"missing", Json::object(), std::nullopt, arg_error("byteLength", cmd, "missing required key")},
            });
}

TEST(ArgumentExtraction, Bytes) {
  const std::string cmd = "export_binary";
  // The bytes go back as a JSON array of numbers, so the result can be compared with the input. A
  // single element outside 0 to 255, or one with a fraction, fails the whole argument; nothing is
  // wrapped or cut, so 256 does not become 0.
  auto extract = [](CallContext& c) -> Arg<Json> {
    Bytes b = TRY(c.bytes("bytes"));
    return Json(b);
  };
  run_cases(cmd, extract,
            {
                {"array", {{"bytes", {0, 1, 255}}}, Json({0, 1, 255}), ""},
                {"empty", {{"bytes", Json::array()}}, Json::array(), ""},
                {"256",
                 {{"bytes", {256}}},
                 std::nullopt,
                 arg_error("bytes", cmd, "expected an array of integers from 0 to 255")},
                {"negative",
                 {{"bytes", {-1}}},
                 std::nullopt,
                 arg_error("bytes", cmd, "expected an array of integers from 0 to 255")},
                {"fraction",
                 {{"bytes", {1.5}}},
                 std::nullopt,
                 arg_error("bytes", cmd, "expected an array of integers from 0 to 255")},
                {"string", {{"bytes", "AAE="}}, std::nullopt, arg_error("bytes", cmd, "expected an array of bytes")},
                {"missing", Json::object(), std::nullopt, arg_error("bytes", cmd, "missing required key")},
            });
  // A binary body for the key stands in for the JSON array.
  FakeApp app;
  auto table = echo_table(cmd, extract);
  // The JSON arguments are empty here, so without the binary body this call would fail with the
  // missing key reason seen above.
  auto got = call(table, app, cmd, Json::object(), nullptr, {{"bytes", Bytes{9, 8}}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Json({9, 8}));
}

TEST(ArgumentExtraction, NativeOidcConfig) {
  const std::string cmd = "oidc_refresh";
  // The fields are returned in a fixed order, so the object form and the array form can be held
  // against the same expected value. The array form goes by position: authority, client id, scope.
  auto extract = [](CallContext& c) -> Arg<Json> {
    core::NativeOidcConfig config = TRY(native_sign_in::oidc_config_arg(c, "config"));
    return Json::array({config.authority, config.client_id, config.scope});
  };
  const Json expected = Json::array({"https://login/t", "client", "openid"});
  run_cases(cmd, extract,
            {
                {"object",
                 {{"config", {{"authority", "https://login/t"}, {"clientId", "client"}, {"scope", "openid"}}}},
                 expected,
                 ""},
                {"object in other order",
                 {{"config", {{"scope", "openid"}, {"authority", "https://login/t"}, {"clientId", "client"}}}},
                 expected,
                 ""},
                {"array", {{"config", {"https://login/t", "client", "openid"}}}, expected, ""},
                {"array of two",
                 {{"config", {"a", "b"}}},
                 std::nullopt,
                 arg_error("config", cmd, "expected an array of exactly three strings")},
                {"array with number",
                 {{"config", {"a", "b", 3}}},
                 std::nullopt,
                 arg_error("config", cmd, "expected an array of exactly three strings")},
                {"missing field",
                 {{"config", {{"authority", "a"}, {"clientId", "b"}}}},
                 std::nullopt,
                 arg_error("config", cmd, "missing field `scope`")},
                {"field not a string",
                 {{"config", {{"authority", "a"}, {"clientId", 1}, {"scope", "s"}}}},
                 std::nullopt,
                 arg_error("config", cmd, "field `clientId` must be a string")},
                {"string",
                 {{"config", "x"}},
                 std::nullopt,
                 arg_error("config", cmd, "expected an object with authority, clientId and scope")},
                {"missing", Json::object(), std::nullopt, arg_error("config", cmd, "missing required key")},
            });
}

TEST(ArgumentExtraction, DuplicateConfigKeysAreRefusedWhenTheCallIsRead) {
  // The repeated scope key makes parse_json itself fail, so no extractor ever has to choose
  // between the values c and d.
  auto parsed = parse_json(R"({"config":{"authority":"a","clientId":"b","scope":"c","scope":"d"}})");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().find("duplicate key `scope`"), std::string::npos);
}

TEST(ArgumentExtraction, InjectedWindowAndState) {
  FakeApp app;
  CommandTable table;
  // A type local to this test, so the app cannot have been given a state of it and the lookup has
  // to fail.
  struct Missing {};
  table.set_handler("abort_original_save", [](CallContext& c) -> CommandOutcome {
    // The window is asked for before the state, so the first call below stops here, and the
    // second, which brings a window, gets as far as the state lookup.
    auto window = TRY(c.window());
    TRY(c.state<Missing>("OriginalSaves"));
    return ok(window->label());
  });
  auto no_window = call(table, app, "abort_original_save", {{"sessionId", "x"}});
  ASSERT_FALSE(no_window.has_value());
  EXPECT_EQ(no_window.error(), "command `abort_original_save` was called from a web view without a window");
  auto no_state = call(table, app, "abort_original_save", {{"sessionId", "x"}}, app.add_window("main"));
  ASSERT_FALSE(no_state.has_value());
  EXPECT_EQ(no_state.error(), "state `OriginalSaves` is not managed for command `abort_original_save`");
}

TEST(Dispatch, MatchesNamesExactly) {
  FakeApp app;
  CommandTable table;
  for (const char* name : {"Finish_quit", "FINISH_QUIT", "finish-quit", "finish_quit ", "", "plugin:window|close"}) {
    // An unknown name makes dispatch return false and leaves the responder unanswered, so the
    // caller can still decide what to do with the call.
    Invocation inv;
    inv.command = name;
    bool answered = false;
    inv.responder = platform::Responder([&](CommandOutcome) { answered = true; });
    EXPECT_FALSE(table.dispatch(app, inv)) << name;
    // A responder that is dropped unanswered answers by itself. Disarming stops that, which is
    // needed here because answered is declared after inv and is therefore destroyed before it,
    // while the callback refers to it.
    inv.responder.disarm();
    EXPECT_FALSE(answered) << name;
  }
  for (const auto& c : kCommandNames) EXPECT_TRUE(command_index(c.name).has_value());
  // Pins the size of the command list, so adding or removing a command means changing this number
  // too.
  EXPECT_EQ(kCommandNames.size(), 28u);
}

TEST(Dispatch, AnswersExactlyOnceOnEveryPath) {
  FakeApp app;
  CommandTable table;
  // Each call below also goes through the count check in the call helper, which is what proves the
  // single answer; the assertions here cover what that answer says.
  table.set_handler("export_text", [](CallContext&) -> CommandOutcome { throw std::runtime_error("bug"); });
  table.set_handler("load_workspace", [](CallContext&) -> CommandOutcome { throw std::runtime_error("bug"); });
  table.set_handler("save_workspace", [](CallContext& c) -> CommandOutcome {
    TRY(c.string("data"));
    return ok();
  });
  table.set_handler("oidc_refresh", [](CallContext&) -> CommandOutcome {
    return std::unexpected(Json(BrokerError::local("NATIVE_REQUIRED", "Open the main Rilo window.")));
  });
  table.set_handler("write_original_save", [](CallContext& c) -> CommandOutcome {
    // The early answer uses up the responder, so the failure that the exception would otherwise
    // produce must be dropped. The caller sees early, and the count stays at one.
    c.answer_now(ok("early"));
    throw std::runtime_error("bug after the answer");
  });
  // Sync and async handlers that throw still answer once, with a failure.
  EXPECT_EQ(call(table, app, "export_text", Json::object()).error(), "Rilo could not complete the request.");
  EXPECT_EQ(call(table, app, "load_workspace", Json::object()).error(), "Rilo could not complete the request.");
  // A success with nothing is JSON null, never {} or "".
  EXPECT_EQ(call(table, app, "save_workspace", {{"data", "{}"}}).value(), Json(nullptr));
  // The handler's TRY on the data key returns early here, so the ordinary error path is covered as
  // well as the throwing one.
  EXPECT_FALSE(call(table, app, "save_workspace", Json::object()).has_value());
  // Structured errors travel as their object.
  EXPECT_EQ(to_json_text(call(table, app, "oidc_refresh", Json::object()).error()),
            R"({"kind":"local","code":"NATIVE_REQUIRED","message":"Open the main Rilo window."})");
  // An answer given before the handler returns stands, whatever follows.
  EXPECT_EQ(call(table, app, "write_original_save", Json::object()).value(), Json("early"));
  // A command whose feature is not built answers plainly.
  EXPECT_EQ(call(table, app, "purge_workspaces", Json::object()).error(), std::string(kNotAvailableYet));
}

TEST(Dispatch, AsyncCommandsRunOnThePoolAndSyncOnTheCaller) {
  FakeApp app;
  CommandTable table;
  // Taken on the test's own thread, the one that calls dispatch. Each handler reports whether it
  // runs on that same thread: finish_quit must say true, open_external_url false.
  auto caller = std::this_thread::get_id();
  table.set_handler("finish_quit", [caller](CallContext&) { return ok(std::this_thread::get_id() == caller); });
  table.set_handler("open_external_url", [caller](CallContext&) { return ok(std::this_thread::get_id() == caller); });
  EXPECT_EQ(call(table, app, "finish_quit", Json::object()).value(), true);
  EXPECT_EQ(call(table, app, "open_external_url", Json::object()).value(), false);
}

TEST(Responder, AnswersWhenDroppedUnanswered) {
  std::optional<CommandOutcome> got;
  {
    // The inner block ends the responder's life without an answer, and its destructor must then
    // report the general failure. The result is declared outside the block so that it outlives the
    // callback.
    platform::Responder r([&](CommandOutcome o) { got = std::move(o); });
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), "Rilo could not complete the request.");
}

}  // namespace
}  // namespace rilo
