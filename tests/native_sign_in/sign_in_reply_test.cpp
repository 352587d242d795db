/*
 * Checks the page shown in the browser at the end of a sign-in, from its template to the finished
 * HTTP answer. The tests follow the way the page is built: a template with the assets embedded,
 * shared by the whole process, then a page per ReplyKind with its texts filled in, and last the
 * bytes with status line and headers. Assets are compared with the files in the source tree, so
 * the tests need that tree when they run.
 */
#include "native_sign_in/sign_in_reply.hpp"

#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "native_sign_in/reply_assets.hpp"
#include "support/testing.hpp"

namespace rilo::native_sign_in {
namespace {

std::string resource(const std::string& name) {
  return testing::read_file(std::string(RILO_SOURCE_DIR) + "/resources/sign_in_reply/" + name);
}

// Returns what stands between the prefix and the next double quote, so for src="data:x,QUJD" and
// the prefix data:x, it gives QUJD. A missing prefix gives "", and without a closing quote the
// rest of the page is returned.
std::string data_url_payload(const std::string& page, const std::string& prefix) {
  auto at = page.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return page.substr(at, page.find('"', at) - at);
}

TEST(SignInReply, TheTemplateEmbedsTheThreeBrandAssets) {
  const std::string& page = sign_in_reply_template();
  for (auto placeholder : {"{{atmosphere}}", "{{font}}", "{{brand}}"})
    EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;
  struct Asset {
    const char* prefix;
    const char* file;
  };
  for (auto [prefix, file] :
       {Asset{"data:image/jpeg;base64,", "atmosphere.jpg"}, Asset{"data:font/woff2;base64,", "inter-regular.woff2"},
        Asset{"data:image/svg+xml;base64,", "rilo-wordmark.svg"}}) {
    auto decoded = base64_decode(data_url_payload(page, prefix));
    ASSERT_TRUE(decoded.has_value()) << file;
    std::string expected = resource(file);
    // Without this, a resource that was read as empty could match an empty payload and the
    // comparison below would prove nothing.
    ASSERT_FALSE(expected.empty()) << file;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), expected) << file;
  }
  // The text placeholders stay for each reply to fill.
  EXPECT_NE(page.find("{{heading}}"), std::string::npos);
}

TEST(SignInReply, IsBuiltOncePerProcessEvenUnderRacingThreads) {
  // Sized up front, so the references the threads hold stay valid, and each thread writes only its
  // own slot.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &sign_in_reply_template(); });
  for (auto& t : threads) t.join();
  // Compares addresses and not texts, since a second build would produce equal text at another
  // address.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(SignInReply, PagesCarryTheirTexts) {
  struct Case {
    ReplyKind kind;
    std::vector<std::string> texts;
  };
  // The angle brackets around a text pin the whole content of its element, so extra words before
  // or after it would fail too.
  const Case cases[] = {
      {ReplyKind::Success,
       {"<title>Rilo sign-in received</title>", ">Back to your workspace<", ">Sign-in received.<",
        ">Return to Rilo while it securely finishes sign-in.<",
        ">You can close this tab and continue in the desktop app.<", R"(<path d="m8 16 5 5 11-11"/>)"}},
      {ReplyKind::Failure,
       {"<title>Rilo sign-in did not finish</title>", ">Let\u2019s try again<", ">Sign-in didn\u2019t finish.<",
        ">Return to the Rilo desktop app and try signing in again.<",
        ">You can close this tab. Nothing was connected by this attempt.<",
        R"(<path d="M16 8v10"/><circle cx="16" cy="24" r=".5"/>)"}},
  };
  for (const auto& test : cases) {
    std::string page = sign_in_reply(test.kind);
    for (const auto& text : test.texts) EXPECT_NE(page.find(text), std::string::npos) << text;
    // No placeholder of any name may be left once the page is filled in.
    EXPECT_EQ(page.find("{{"), std::string::npos);
    for (auto fixed : {"lang=\"en\"", "id=\"sign-in-heading\"", "alt=\"Rilo\"", "Desktop sign-in",
                       "A brighter tomorrow, built by you.", "Your workspace stays in the Rilo desktop app."})
      EXPECT_NE(page.find(fixed), std::string::npos) << fixed;
  }
}

TEST(SignInReply, TheHttpAnswerHasTheExactHeadAndLength) {
  for (auto kind : {ReplyKind::Success, ReplyKind::Failure}) {
    std::string page = sign_in_reply(kind);
    // Written out in full and compared byte for byte, so header order and spacing count as well.
    // The policy allows images and fonts from data: URLs only, which fits a page that embeds its
    // assets.
    std::string expected_head =
        std::string(kind == ReplyKind::Success ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n") +
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Cache-Control: no-store\r\n"
        "Connection: close\r\n"
        "Content-Length: " +
        std::to_string(page.size()) + "\r\n\r\n";
    EXPECT_EQ(browser_reply_bytes(kind), expected_head + page);
  }
  // The typographic apostrophes count three bytes each: the failure page is
  // longer than its character count.
  std::string failure = sign_in_reply(ReplyKind::Failure);
  // One apostrophe is in the "Let’s try again" line and one in "didn’t finish"; the page title
  // says "did not" and adds none.
  std::size_t apostrophes = 0;
  for (std::size_t at = 0; (at = failure.find("\u2019", at)) != std::string::npos; at += 3) ++apostrophes;
  EXPECT_EQ(apostrophes, 2u);
}

}  // namespace
}  // namespace rilo::native_sign_in
