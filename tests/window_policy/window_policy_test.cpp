// The main window's URL policies: sandbox navigation and provider popups,
// both read through the URL parser.

#include <gtest/gtest.h>

#include <cstdio>

#include "core/config.hpp"
#include "main/assembly.hpp"
#include "platform/headless/headless_host.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace main;

TEST(WindowPolicy, SandboxNavigatesOnlyToTheLoopbackOrigin) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1470", true},
      {"http://127.0.0.1:1470/index.html?x=1#top", true},
      {"HTTP://127.0.0.1:1470/", true},
      {"http://127.0.0.1:01470/", true},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:80/", false},
      {"http://127.0.0.1:1471/", false},
      {"https://127.0.0.1:1470/", false},
      {"http://localhost:1470/", false},
      {"http://user@127.0.0.1:1470/", false},
      {"http://:pw@127.0.0.1:1470/", false},
      {"http://127.0.0.1:1470@evil.example/", false},
      {"http://127.0.0.1.evil.example:1470/", false},
      {"ws://127.0.0.1:1470/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allow_navigation(true, c.url), c.allowed) << c.url;
    EXPECT_TRUE(allow_navigation(false, c.url)) << c.url;
  }
}

TEST(WindowPolicy, PopupsOnlyForHttpsWithoutCredentials) {
  testing::TempDir home;
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  platform::headless::LineOutput output(sink);
  auto config = std::make_shared<const Config>(Config::from_build_settings());
  platform::headless::HeadlessHost host(assemble_application(config), {home.path(), &output});
  std::atomic<std::uint64_t> counter{0};
  auto popup = [&](const char* url, bool sandbox = false) {
    return open_popup(host, sandbox, counter, platform::NewWindowRequest{url, nullptr});
  };

  for (const char* refused :
       {"http://consent.example/", "https://user:pw@consent.example/", "https://user@consent.example/",
        "https://:pw@consent.example/", "javascript:alert(1)", "not a url"})
    EXPECT_EQ(popup(refused), nullptr) << refused;
  EXPECT_EQ(counter.load(), 0u);

  auto first = popup("HTTPS://Consent.Example/start");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->label(), "provider-consent-0");
  auto second = popup("https://consent.example/again");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->label(), "provider-consent-1");
  EXPECT_EQ(popup("https://consent.example/", true), nullptr);
  EXPECT_EQ(counter.load(), 2u);
  std::fclose(sink);
}

}  // namespace
}  // namespace rilo
