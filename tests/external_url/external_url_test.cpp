// External links: the classification rules as a table, the confirmation's
// main-thread rule on the real headless host, and the command end to end
// through rilo-headless (dialog, browser, Cancel).

#include "external_url/external_url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>

#include "core/config.hpp"
#include "main/assembly.hpp"
#include "platform/headless/headless_host.hpp"
#include "support/fake_app.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace external_url;

using external_url::NeedsConfirmation;
using external_url::Refused;
using external_url::Trusted;

const std::vector<std::string>& trusted_hosts() {
  static const std::vector<std::string> hosts = Config::from_build_settings().setting_list("TRUSTED_LINK_HOSTS");
  return hosts;
}

TEST(ExternalUrl, TrustedListIsTheTwentyBuildHosts) {
  EXPECT_EQ(trusted_hosts().size(), 20u);
  EXPECT_NE(std::find(trusted_hosts().begin(), trusted_hosts().end(), "www.rilo.example"), trusted_hosts().end());
}

TEST(ExternalUrl, Classify) {
  const std::string invalid(external_url::kInvalidAddress);
  const std::string unsafe(external_url::kUnsafeAddress);
  enum Kind { kRefused, kTrusted, kConfirm };
  struct Case {
    std::string address;
    Kind kind;
    std::string detail;  // refusal message, trusted href, or display text
  };
  const Case cases[] = {
      {"", kRefused, invalid},
      {"www.rilo.example", kRefused, invalid},
      {"https://", kRefused, invalid},
      {"https://exa mple.example/", kRefused, invalid},
      {"https://www.rilo.example:99999/", kRefused, invalid},
      {"http://www.rilo.example/", kRefused, unsafe},
      {"mailto:someone@rilo.example", kRefused, unsafe},
      {"file:///etc/passwd", kRefused, unsafe},
      {"javascript:alert(1)", kRefused, unsafe},
      {"wss://www.rilo.example/", kRefused, unsafe},
      {"https://user:secret@www.rilo.example/", kRefused, unsafe},
      {"https://user@www.rilo.example/", kRefused, unsafe},
      {"https://:secret@www.rilo.example/", kRefused, unsafe},
      {"https://www.rilo.example/docs?a=1#b", kTrusted, "https://www.rilo.example/docs?a=1#b"},
      {"HTTPS://WWW.RILO.EXAMPLE/Docs", kTrusted, "https://www.rilo.example/Docs"},
      {"  https://www.rilo.example/a/../b\t", kTrusted, "https://www.rilo.example/b"},
      {"https://www.rilo.example:443/", kTrusted, "https://www.rilo.example/"},
      {"https://www.rilo.example:8443/", kConfirm, "www.rilo.example:8443"},
      {"https://evil.www.rilo.example/", kConfirm, "evil.www.rilo.example"},
      {"https://www.rilo.example.evil.example/", kConfirm, "www.rilo.example.evil.example"},
      {"https://www.rilo.example./", kConfirm, "www.rilo.example."},
      {"https://xrilo.example/", kConfirm, "xrilo.example"},
      {"https://Unknown.Example/path", kConfirm, "unknown.example"},
      {"https://127.0.0.1/", kConfirm, "127.0.0.1"},
      {"https://0x7f000001:8080/", kConfirm, "127.0.0.1:8080"},
      {"https://[::1]/", kConfirm, "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto outcome = external_url::classify(c.address, trusted_hosts());
    switch (c.kind) {
      case kRefused:
        ASSERT_TRUE(std::holds_alternative<Refused>(outcome));
        EXPECT_EQ(std::get<Refused>(outcome).message, c.detail);
        break;
      case kTrusted:
        ASSERT_TRUE(std::holds_alternative<Trusted>(outcome));
        EXPECT_EQ(std::get<Trusted>(outcome).url.href(), c.detail);
        break;
      case kConfirm:
        ASSERT_TRUE(std::holds_alternative<NeedsConfirmation>(outcome));
        EXPECT_EQ(std::get<NeedsConfirmation>(outcome).display, c.detail);
        break;
    }
  }
}

TEST(ExternalUrl, DialogTexts) {
  EXPECT_EQ(external_url::confirm_dialog_message("unknown.example:8443"), "Open unknown.example:8443 in your browser?");
  EXPECT_EQ(external_url::kConfirmDialogDetail,
            "Rilo doesn't recognize this website. Open it only if you expected this link.");
}

TEST(ExternalUrl, ClassifiesAnyTextWithoutTrouble) {
  std::string long_host = "https://" + std::string(1 << 20, 'a') + ".example/";
  EXPECT_EQ(std::get<NeedsConfirmation>(external_url::classify(long_host, trusted_hosts())).display.size(),
            (1u << 20) + 8);
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>(i * 37 % 256));
  auto outcome = external_url::classify(junk, trusted_hosts());
  EXPECT_TRUE(std::holds_alternative<Refused>(outcome));
}

TEST(ExternalUrl, ConfirmOffTheMainThreadShowsNothing) {
  testing::TempDir home;
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  platform::headless::LineOutput output(sink);
  auto config = std::make_shared<const Config>(Config::from_build_settings());
  // The host's main thread is the one that created it: this test's thread.
  platform::headless::HeadlessHost host(main::assemble_application(config), {home.path(), &output});
  Result<bool> answer = true;
  std::thread other([&] { answer = external_url::confirm(host, "unknown.example"); });
  other.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), external_url::kNeedsMainThread);
  std::fflush(sink);
  EXPECT_EQ(std::ftell(sink), 0) << "a dialog was shown";
  std::fclose(sink);
}

// The command against the in-memory app, for the failures a real host
// rarely shows: the main thread refusing work, a failing dialog.
CommandOutcome run_command(testing::FakeApp& app, const std::string& url) {
  CommandOutcome outcome = plain_error("not answered");
  Invocation invocation;
  invocation.command = "open_external_url";
  invocation.args = Json{{"url", url}};
  invocation.window = app.add_window("main");
  invocation.responder = platform::Responder([&outcome](CommandOutcome o) { outcome = std::move(o); });
  CommandTable::run(app, std::move(invocation), external_url::open_external_url);
  return outcome;
}

TEST(OpenExternalUrlLogic, MainThreadRefusingWorkFailsWithoutOpening) {
  testing::FakeApp app;
  app.refuse_main_thread = true;
  EXPECT_EQ(run_command(app, "https://unknown.example/"), plain_error(std::string(external_url::kCouldNotAsk)));
  EXPECT_EQ(run_command(app, "https://www.rilo.example/"),
            plain_error(std::string(external_url::kCouldNotOpenBrowser)));
  EXPECT_TRUE(app.confirm_requests.empty());
  EXPECT_TRUE(app.opened_urls().empty());
}

TEST(OpenExternalUrlLogic, DialogAnswersDecide) {
  testing::FakeApp app;
  app.confirm_answers.push_back(fail("The dialog could not be shown."));
  EXPECT_EQ(run_command(app, "https://unknown.example/"), plain_error("The dialog could not be shown."));
  app.confirm_answers.push_back(false);
  EXPECT_EQ(run_command(app, "https://unknown.example/a"), ok());
  app.confirm_answers.push_back(true);
  EXPECT_EQ(run_command(app, "https://UNKNOWN.example/b/./c"), ok());
  EXPECT_EQ(app.confirm_requests, (std::vector<std::string>{"unknown.example", "unknown.example", "unknown.example"}));
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"https://unknown.example/b/c"});
}

class OpenExternalUrl : public ::testing::Test {
 protected:
  testing::TempDir home;

  static Json call(int id, const std::string& url) {
    return Json{{"id", id}, {"cmd", "open_external_url"}, {"args", {{"url", url}}}};
  }
  static bool is_browser(const Json& line) { return line.is_object() && line.contains("browser"); }
  static bool is_dialog(const Json& line) { return line.is_object() && line.contains("dialog"); }
};

TEST_F(OpenExternalUrl, TrustedLinkOpensTheNormalisedAddressAtOnce) {
  testing::HeadlessProcess app({"--home", home.path()});
  app.send(call(1, "HTTPS://WWW.Rilo.Example:443/a/../guide?x=1#top"));
  auto browser = app.next_matching(is_browser);
  EXPECT_EQ(browser, (Json{{"browser", "https://www.rilo.example/guide?x=1#top"}}));
  EXPECT_EQ(app.answer(1), (Json{{"id", 1}, {"ok", nullptr}}));
  for (const auto& line : app.seen()) EXPECT_FALSE(is_dialog(line)) << line.dump();
}

TEST_F(OpenExternalUrl, UnknownHostOpensOnlyAfterTheUserChoseOpen) {
  testing::HeadlessProcess app({"--home", home.path()});
  app.send(call(1, "https://Unknown.Example:8443/p?q"));
  auto dialog = app.next_matching(is_dialog);
  EXPECT_EQ(dialog, (Json{{"dialog", "confirm"}, {"display", "unknown.example:8443"}}));
  for (const auto& line : app.seen()) EXPECT_FALSE(is_browser(line)) << line.dump();

  app.send(Json{{"confirm", true}});
  auto browser = app.next_matching(is_browser);
  EXPECT_EQ(browser, (Json{{"browser", "https://unknown.example:8443/p?q"}}));
  EXPECT_EQ(app.answer(1), (Json{{"id", 1}, {"ok", nullptr}}));
}

TEST_F(OpenExternalUrl, CancelAnswersNullAndOpensNothing) {
  testing::HeadlessProcess app({"--home", home.path()});
  app.send(call(1, "https://127.0.0.1/"));
  EXPECT_EQ(app.next_matching(is_dialog), (Json{{"dialog", "confirm"}, {"display", "127.0.0.1"}}));
  app.send(Json{{"confirm", false}});
  EXPECT_EQ(app.answer(1), (Json{{"id", 1}, {"ok", nullptr}}));

  // The next browser line belongs to the next call: Cancel opened nothing.
  app.send(call(2, "https://www.rilo.example/"));
  EXPECT_EQ(app.answer(2), (Json{{"id", 2}, {"ok", nullptr}}));
  std::vector<Json> opened;
  for (const auto& line : app.seen())
    if (is_browser(line)) opened.push_back(line["browser"]);
  EXPECT_EQ(opened, std::vector<Json>{"https://www.rilo.example/"});
}

TEST_F(OpenExternalUrl, RefusedAddressesFailWithoutDialogOrBrowser) {
  testing::HeadlessProcess app({"--home", home.path()});
  app.send(call(1, "http://www.rilo.example/"));
  app.send(call(2, "https://user:pw@www.rilo.example/"));
  app.send(call(3, "not a web address"));
  app.send(Json{{"id", 4}, {"cmd", "open_external_url"}, {"args", {{"url", 7}}}});
  // The calls run concurrently: collect the answers in whatever order.
  std::map<int, Json> errors;
  while (errors.size() < 4) {
    auto line = app.next_matching([](const Json& j) { return j.is_object() && j.contains("id"); });
    if (!line.is_object()) break;
    errors[line["id"].get<int>()] = line.value("err", Json());
  }
  EXPECT_EQ(errors[1], external_url::kUnsafeAddress);
  EXPECT_EQ(errors[2], external_url::kUnsafeAddress);
  EXPECT_EQ(errors[3], external_url::kInvalidAddress);
  EXPECT_EQ(errors[4], "invalid args `url` for command `open_external_url`: expected a string");
  for (const auto& line : app.seen()) EXPECT_FALSE(is_browser(line) || is_dialog(line)) << line.dump();
}

TEST_F(OpenExternalUrl, TrustedListIsTheBuildSetting) {
  testing::HeadlessProcess app({"--home", home.path(), "--setting", "TRUSTED_LINK_HOSTS=docs.example"});
  app.send(call(1, "https://docs.example/a"));
  EXPECT_EQ(app.next_matching(is_browser), (Json{{"browser", "https://docs.example/a"}}));
  EXPECT_EQ(app.answer(1), (Json{{"id", 1}, {"ok", nullptr}}));
  app.send(call(2, "https://www.rilo.example/"));
  EXPECT_EQ(app.next_matching(is_dialog), (Json{{"dialog", "confirm"}, {"display", "www.rilo.example"}}));
  app.send(Json{{"confirm", false}});
  EXPECT_EQ(app.answer(2), (Json{{"id", 2}, {"ok", nullptr}}));
}

}  // namespace
}  // namespace rilo
