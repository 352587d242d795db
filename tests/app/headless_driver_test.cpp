/*
 * Drives the headless program as a child process, one JSON line per request, and checks the lines
 * it prints and its exit code. Each test starts the process, most of them with a fresh temporary
 * home, sends calls or window and quit events, and reads the replies. Reading with next() takes
 * the very next line and so also proves that nothing came before it, while answer() picks a reply
 * by its id. The tests fix when a quit is held, when it goes through at once, and how faulty input
 * and options are refused. Most end with wait_exit(), which comes after a quit or the end of
 * input.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/testing.hpp"

namespace rilo::testing {
namespace {

TEST(HeadlessDriver, FinishQuitAnswersNullAndExitsZero) {
  TempDir home;
  HeadlessProcess p({"--home", home.path()});
  p.send({{"id", 1}, {"cmd", "finish_quit"}});
  EXPECT_EQ(p.answer(1), (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(p.next_matching([](const Json& j) { return j.contains("exit"); }), (Json{{"exit", 0}}));
  EXPECT_EQ(p.wait_exit(), 0);
}

// Command names are matched with their case. An unknown name is answered as unhandled, not as an
// error, and a string id comes back as it was sent.
TEST(HeadlessDriver, UnknownAndOtherCaseCommandsAreUnhandled) {
  TempDir home;
  HeadlessProcess p({"--home", home.path()});
  p.send({{"id", "a"}, {"cmd", "Finish_Quit"}});
  p.send({{"id", "b"}, {"cmd", "no_such_command"}});
  EXPECT_EQ(p.answer("a"), (Json{{"id", "a"}, {"unhandled", true}}));
  EXPECT_EQ(p.answer("b"), (Json{{"id", "b"}, {"unhandled", true}}));
  p.close_input();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(HeadlessDriver, ExitRequestIsHeldUntilFinishQuit) {
  TempDir home;
  HeadlessProcess p({"--home", home.path()});
  p.send({{"exit_request", true}});
  EXPECT_EQ(p.next(), (Json{{"event", "rilo:quit-requested"}, {"payload", nullptr}}));
  // A second request raises the event again: the first one neither ends the process nor silences
  // later ones.
  p.send({{"exit_request", true}});
  EXPECT_EQ(p.next(), (Json{{"event", "rilo:quit-requested"}, {"payload", nullptr}}));
  p.send({{"id", 7}, {"cmd", "finish_quit"}});
  EXPECT_EQ(p.answer(7)["ok"], Json(nullptr));
  EXPECT_EQ(p.next(), (Json{{"exit", 0}}));
  EXPECT_EQ(p.wait_exit(), 0);
}

// With this identifier the exit line comes first, so no quit-requested event was sent and no
// finish_quit is needed.
TEST(HeadlessDriver, SandboxExitRequestEndsAtOnce) {
  TempDir home;
  HeadlessProcess p({"--home", home.path(), "--identifier", "example.rilo.desktop.sandbox"});
  p.send({{"exit_request", true}});
  EXPECT_EQ(p.next(), (Json{{"exit", 0}}));
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(HeadlessDriver, ClosingTheLastWindowEndsWithoutAsking) {
  TempDir home;
  HeadlessProcess p({"--home", home.path()});
  // A popup outlives the main window: the app keeps running until it closes too.
  p.send({{"id", 1}, {"cmd", "native_window_visibility"}, {"window", "provider-consent-0"}});
  // Reading the answer first makes sure that the call from the popup was handled before main goes
  // away.
  p.answer(1);
  p.send({{"window_event", "destroyed"}, {"label", "main"}});
  // Only the popup is left, so the request ends the process at once instead of raising the
  // quit-requested event.
  p.send({{"exit_request", true}});
  EXPECT_EQ(p.next(), (Json{{"exit", 0}}));
  EXPECT_EQ(p.wait_exit(), 0);
  for (const auto& line : p.seen()) EXPECT_FALSE(line.contains("event")) << line;
}

TEST(HeadlessDriver, PopupOutlivesMainUntilClosed) {
  TempDir home;
  HeadlessProcess p({"--home", home.path()});
  p.send({{"id", 1}, {"cmd", "native_window_visibility"}, {"window", "provider-consent-0"}});
  p.answer(1);
  p.send({{"window_event", "destroyed"}, {"label", "main"}});
  // The reply to wait is the next line after main is destroyed. Had that ended the process, an
  // exit line would stand here instead.
  p.send({{"wait", true}});
  EXPECT_EQ(p.next(), (Json{{"waited", true}}));
  p.send({{"window_event", "destroyed"}, {"label", "provider-consent-0"}});
  EXPECT_EQ(p.next(), (Json{{"exit", 0}}));
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(HeadlessDriver, CallsWithoutAWindowGetTheArgumentError) {
  TempDir home;
  HeadlessProcess p({"--home", home.path()});
  p.send({{"id", 1}, {"cmd", "native_window_visibility"}, {"window", "provider-consent-0"}});
  p.answer(1);
  p.send({{"window_event", "destroyed"}, {"label", "main"}});
  // This call names no window, and main is gone. The popup keeps the process running, so the call
  // can still be answered, with an error.
  p.send({{"id", 2}, {"cmd", "abort_original_save"}, {"args", {{"sessionId", "x"}}}});
  Json answer = p.answer(2);
  ASSERT_TRUE(answer.contains("err")) << answer;
}

TEST(HeadlessDriver, BadInputGetsClearErrorsAndNothingBreaks) {
  TempDir home;
  HeadlessProcess p({"--home", home.path()});
  // Each case is one raw input line and a part of the message expected for it, so the rest of the
  // wording may change freely.
  struct Case {
    std::string line;
    std::string fragment;
  } cases[] = {
      {"not json", "invalid JSON"},
      {"[1,2]", "must be a JSON object"},
      {R"({"id":1,"cmd":"finish_quit","bogus":1})", "unknown key `bogus`"},
      {R"({"id":2,"cmd":5})", "`cmd` must be a string"},
      {R"({"id":3,"cmd":"export_text","args":[1]})", "`args` must be an object"},
      {R"({"id":4,"cmd":"export_text","window":7})", "`window` must be a string"},
      {R"({"id":5,"cmd":"export_binary","binary":{"bytes":"***"}})", "must be standard base64"},
      {R"({"panel":5})", "`panel` must be a path or null"},
      {R"({"confirm":"yes"})", "`confirm` must be true or false"},
      {R"({"advance_ms":-5})", "`advance_ms` must be a non-negative integer"},
      {R"({"window_event":"moved","label":"main"})", "`window_event` must be"},
      {R"({"page_load":"started"})", "`label` must be a string"},
      {R"({"hello":true})", "unknown input"},
      {R"({"id":6,"cmd":"oidc_refresh","args":{"config":{"authority":"a","authority":"b"}}})", "duplicate key"},
  };
  for (const auto& c : cases) {
    p.send_raw(c.line + "\n");
    auto line = p.next();
    ASSERT_TRUE(line.has_value()) << c.line;
    // The message stands under either `err` or `error`, depending on the case, and the test takes
    // whichever is there.
    std::string text = line->contains("err") ? (*line)["err"].get<std::string>() : (*line)["error"].get<std::string>();
    EXPECT_NE(text.find(c.fragment), std::string::npos) << c.line << " -> " << text;
  }
  // A huge argument is just another value: the call is answered.
  p.send({{"id", 9}, {"cmd", "export_text"}, {"args", {{"name", std::string(1 << 20, 'x')}}}});
  EXPECT_TRUE(p.answer(9).contains("err"));
  // The process still serves a normal call after all the refused lines.
  p.send({{"id", 10}, {"cmd", "finish_quit"}});
  EXPECT_EQ(p.answer(10)["ok"], Json(nullptr));
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(HeadlessDriver, EndOfInputWaitsForCallsThenQuits) {
  TempDir home;
  HeadlessProcess p({"--home", home.path()});
  p.send({{"id", 1}, {"cmd", "load_workspace"}});
  // The input ends without waiting for the answer. The call must still be answered, and only then
  // may the exit line come.
  p.close_input();
  // Nothing is stored under the fresh home: the call answers null.
  EXPECT_EQ(p.answer(1), (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(p.next(), (Json{{"exit", 0}}));
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(HeadlessDriver, InputEndingRightAfterAQuitExitsOnce) {
  // Both ways to quit are tried, since each could meet the quit that the end of input brings and
  // print a second exit line.
  for (const char* quit : {R"({"menu_quit":true})", R"({"id":1,"cmd":"finish_quit"})"}) {
    TempDir home;
    HeadlessProcess p({"--home", home.path()});
    p.send_raw(std::string(quit) + "\n");
    p.close_input();
    // Reading goes on until the output ends, so a late second exit line is counted too. Other
    // lines, such as the answer to finish_quit, add 0.
    int exits = 0;
    while (auto line = p.next()) exits += line->contains("exit");
    EXPECT_EQ(exits, 1) << quit;
    EXPECT_EQ(p.wait_exit(), 0) << quit;
  }
}

TEST(HeadlessDriver, LastLineWithoutNewlineIsStillRead) {
  TempDir home;
  HeadlessProcess p({"--home", home.path()});
  // Two calls in one write, the second cut off by the end of input.
  p.send_raw(R"({"id":1,"cmd":"load_workspace"})"
             "\n"
             R"({"id":2,"cmd":"load_workspace"})");
  p.close_input();
  // The two calls run at once: their answers may come in either order.
  std::set<int> answered;
  for (int i = 0; i < 2; ++i) {
    Json line = p.next_matching([](const Json& j) { return j.is_object() && j.contains("id"); });
    // The default text makes a line without `ok` fail here, where a plain null would look like the
    // expected answer.
    EXPECT_EQ(line.value("ok", Json("no answer")), Json(nullptr)) << line.dump();
    if (line.contains("id") && line["id"].is_number_integer()) answered.insert(line["id"].get<int>());
  }
  // A set shows a repeated answer: ids 1 and 1 would leave only one member.
  EXPECT_EQ(answered, (std::set<int>{1, 2}));
  EXPECT_EQ(p.wait_exit(), 0);
}

// An unknown option, an unknown setting and a setting with an empty name each end the process with
// code 2, without any input being sent.
TEST(HeadlessDriver, RefusesUnknownOptionsAndSettings) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--setting", "NOPE=1"},
        std::vector<std::string>{"--setting", "=1"}}) {
    HeadlessProcess p(args);
    EXPECT_EQ(p.wait_exit(), 2) << args[0];
  }
}

}  // namespace
}  // namespace rilo::testing
