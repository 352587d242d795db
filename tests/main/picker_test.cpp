/*
 * Checks what the picker's own URI scheme serves: one page and one script, each with fixed
 * headers, and an empty 404 for the other addresses tried. The tests call picker_response directly
 * with a Config and compare status, headers and body. The content security policy exists in a
 * header form and a page form, and the tests tie the two together and to the build settings. The
 * last test writes the served script to disk and runs it under Node.
 */
#include "main/picker.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace main;
using namespace platform;

std::string text_of(const Bytes& body) { return std::string(body.begin(), body.end()); }

// The whole header value under the default build settings, compared character by character. The
// adjacent literals join into one string, so the spaces at their ends are part of the policy.
constexpr const char* kHeaderPolicy =
    "default-src 'none'; script-src rilo-picker: http://rilo-picker.localhost https://apis.google.com "
    "https://www.gstatic.com; style-src 'unsafe-inline' https://apis.google.com; img-src data: blob: "
    "https://*.google.com https://*.googleusercontent.com; connect-src https://www.googleapis.com "
    "https://apis.google.com; frame-src https://docs.google.com https://drive.google.com https://accounts.google.com; "
    "base-uri 'none'; form-action 'none'";

TEST(PickerScheme, ServesThePageAndScriptAndNothingElse) {
  Config config = Config::from_build_settings();
  struct Case {
    const char* uri;
    const char* content_type;  // nullptr: 404
  } cases[] = {
      {"rilo-picker://localhost/google-drive-picker.html", "text/html; charset=utf-8"},
      {"rilo-picker://localhost/google-drive-picker.js", "text/javascript; charset=utf-8"},
      {"rilo-picker://localhost/google-drive-picker.js?v=3&x=/y", "text/javascript; charset=utf-8"},
      {"rilo-picker://localhost/google-drive-picker.js#top", "text/javascript; charset=utf-8"},
      {"http://rilo-picker.localhost/google-drive-picker.html", "text/html; charset=utf-8"},
      {"rilo-picker://localhost/GOOGLE-DRIVE-PICKER.JS", nullptr},
      {"rilo-picker://localhost/", nullptr},
      {"rilo-picker://localhost", nullptr},
      {"rilo-picker://localhost/google-drive-picker.js/", nullptr},
      {"rilo-picker://localhost//google-drive-picker.js", nullptr},
      {"rilo-picker://localhost/index.html", nullptr},
      {"rilo-picker://localhost?/google-drive-picker.js", nullptr},
  };
  for (const auto& c : cases) {
    auto response = picker_response(config, c.uri);
    if (!c.content_type) {
      EXPECT_EQ(response.status, 404) << c.uri;
      EXPECT_TRUE(response.headers.empty()) << c.uri;
      EXPECT_TRUE(response.body.empty()) << c.uri;
      continue;
    }
    EXPECT_EQ(response.status, 200) << c.uri;
    // The headers are compared as an ordered list, so an extra header or another order fails as
    // well as a wrong value.
    std::vector<std::pair<std::string, std::string>> expected = {{"Content-Type", c.content_type},
                                                                 {"X-Content-Type-Options", "nosniff"},
                                                                 {"Content-Security-Policy", kHeaderPolicy}};
    EXPECT_EQ(response.headers, expected) << c.uri;
    EXPECT_FALSE(response.body.empty()) << c.uri;
  }
}

TEST(PickerScheme, PageRepeatsThePolicyWithSelfAndLoadsTheScriptDeferred) {
  Config config = Config::from_build_settings();
  std::string page = text_of(picker_response(config, "rilo-picker://localhost/google-drive-picker.html").body);
  // The page form is the header form with 'self' added as the first script source. The 11 is the
  // length of "script-src " with its space, and replacing zero characters there is a plain
  // insertion, giving script-src 'self' rilo-picker: and so on.
  std::string page_policy =
      std::string(kHeaderPolicy).replace(std::string(kHeaderPolicy).find("script-src ") + 11, 0, "'self' ");
  EXPECT_EQ(picker_content_security_policy(config, PickerPolicyForm::Page), page_policy);
  // Single quotes need no escaping inside a double-quoted attribute.
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" + page_policy + "\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Select Google Drive files</title>"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"./google-drive-picker.js\" defer></script>"), std::string::npos);
  EXPECT_NE(page.find("<body></body>"), std::string::npos);
  // Double braces left in the output would mean that a template placeholder was not filled in; the
  // script is checked for the same below.
  EXPECT_EQ(page.find("{{"), std::string::npos);

  std::string script = text_of(picker_response(config, "rilo-picker://localhost/google-drive-picker.js").body);
  EXPECT_NE(script.find("\"https://apis.google.com/js/api.js\""), std::string::npos);
  EXPECT_EQ(script.find("{{"), std::string::npos);
}

TEST(PickerScheme, HostsFollowTheBuildSettings) {
  Config config = Config::from_build_settings();
  // One changed setting has to reach both the policy and the script. If only one followed it, the
  // page would load from a host that its own policy does not allow.
  ASSERT_TRUE(config.set_setting("GOOGLE_API_SCRIPT_HOST", "apis.test").has_value());
  std::string policy = picker_content_security_policy(config, PickerPolicyForm::Header);
  EXPECT_NE(policy.find("style-src 'unsafe-inline' https://apis.test;"), std::string::npos) << policy;
  std::string script = text_of(picker_response(config, "rilo-picker://localhost/google-drive-picker.js").body);
  EXPECT_NE(script.find("\"https://apis.test/js/api.js\""), std::string::npos);
}

// The script's message protocol, run under Node with a stand-in page and
// stand-in Google loader (tests/main/picker_script_harness.js).
TEST(PickerScript, FollowsTheMessageProtocol) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  testing::TempDir dir;
  Config config = Config::from_build_settings();
  // The served text is used rather than the template, so the harness runs the script with its
  // settings filled in, just as the page receives it.
  testing::write_file(dir / "picker.js",
                      text_of(picker_response(config, "rilo-picker://localhost/google-drive-picker.js").body));
  std::string command = "node " + std::string(RILO_SOURCE_DIR) + "/tests/main/picker_script_harness.js " +
                        (dir / "picker.js") + " > " + (dir / "out.txt") + " 2>&1";
  // A status of 0 means the harness ran and exited normally. Its output and error streams both go
  // to out.txt, which becomes the failure message.
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << testing::read_file(dir / "out.txt");
}

}  // namespace
}  // namespace rilo
