/*
 * Checks event names, listener counting, the holding of early events, the serving of pages and the
 * admission of calls, all without starting a host. The admission tests pass the policy, the header
 * lookup and the body reader as callbacks, which lets them see how far a call was examined before
 * it was answered.
 */
#include "platform/web_host.hpp"

#include <gtest/gtest.h>

#include "platform/assets.hpp"

namespace rilo::platform {
namespace {

TEST(WebHostEvents, NamesAreShortWordsOfASmallAlphabet) {
  for (const char* name : {"rilo:quit-requested", "a", "x/y_z-1", "A9"}) EXPECT_TRUE(valid_event_name(name)) << name;
  // The é fails because its UTF-8 bytes lie outside the allowed ASCII letters; the empty name is
  // refused as well.
  for (const char* name : {"", "a b", "a.b", "a\"b", "é", "a\nb"}) EXPECT_FALSE(valid_event_name(name)) << name;
  EXPECT_TRUE(valid_event_name(std::string(128, 'a')));
  EXPECT_FALSE(valid_event_name(std::string(129, 'a')));
}

// The number tells listeners of one event apart, so after listener 1 goes the event still has
// listener 2.
TEST(WebHostEvents, ListenersCountPerEventUntilTheLastGoes) {
  EventListeners listeners;
  listeners.add("e", 1);
  listeners.add("e", 2);
  listeners.remove("e", 1);
  EXPECT_TRUE(listeners.listens("e"));
  listeners.remove("e", 2);
  // Removing a listener that was never added must leave the rest as it is.
  listeners.remove("never", 9);
  EXPECT_FALSE(listeners.listens("e"));
  listeners.add("f", 1);
  listeners.clear();
  EXPECT_FALSE(listeners.listens("f"));
}

TEST(WebHostEvents, HeldEventsGoToTheirFirstListenerInOrderAndTheOldestGoBeyondTheBound) {
  PendingEvents pending;
  pending.hold("a", 1);
  pending.hold("b", 2);
  pending.hold("a", 3);
  // take() hands over the events of one name in the order they were held and forgets them, so the
  // second take is empty while b stays.
  EXPECT_EQ(pending.take("a"), (std::vector<Json>{1, 3}));
  EXPECT_EQ(pending.take("a"), std::vector<Json>());
  EXPECT_EQ(pending.size(), 1u);
  // The bound covers all names together. The held b is older than every c, so it is the first to
  // be dropped.
  for (int i = 0; i < 100; ++i) pending.hold("c", i);
  EXPECT_EQ(pending.size(), PendingEvents::kMaxHeld);
  std::vector<Json> kept = pending.take("c");
  ASSERT_EQ(kept.size(), PendingEvents::kMaxHeld);
  // The values run from 0 to 99 and the newest survive: a bound of 10, for example, would keep 90
  // to 99.
  EXPECT_EQ(kept.front(), 100 - static_cast<int>(PendingEvents::kMaxHeld));
  EXPECT_EQ(kept.back(), 99);
}

TEST(WebHostContent, ServesTheAssetsWithTheirTypeAndThePolicyOnPages) {
  WebContent content{&embedded_asset_table(), "default-src 'self'"};
  // Returns a marker for a missing header, so that a failed comparison shows the absence instead
  // of an empty text.
  auto header = [](const SchemeResponse& r, const std::string& name) -> std::string {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return "<none>";
  };
  SchemeResponse page = serve_app_content(content, "rilo://localhost/", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "Content-Security-Policy"), "default-src 'self'");
  EXPECT_FALSE(page.body.empty());
  // Client routes fall back to the entry page.
  EXPECT_EQ(serve_app_content(content, "rilo://localhost/some/route", "/some/route").body, page.body);
  // Only the app's own host, and never a malformed path.
  EXPECT_EQ(serve_app_content(content, "rilo://elsewhere/", "/").status, 404);
  // A port makes it a different host, even though the name is the app's.
  EXPECT_EQ(serve_app_content(content, "rilo://localhost:8/", "/").status, 404);
  EXPECT_EQ(serve_app_content(content, "rilo://localhost/%zz", "/%zz").status, 404);
  // Content without an asset table answers 404 and must not follow the null pointer.
  EXPECT_EQ(serve_app_content(WebContent{}, "rilo://localhost/", "/").status, 404);
}

TEST(WebHostCalls, ThePolicyDecidesBeforeAnythingOfTheCallIsRead) {
  // Counts calls of read_body, which shows whether the policy was asked before the body was
  // touched.
  int body_reads = 0;
  IncomingCall call{.uri = "ipc://localhost/echo",
                    .method = "POST",
                    .raw_path = "/echo",
                    .window_label = "popup",
                    .from_app_origin = true,
                    .header = [](std::string_view) { return std::optional<std::string_view>(); },
                    .read_body =
                        [&](std::size_t) {
                          ++body_reads;
                          return Bytes{'{', '}'};
                        }};
  CallPolicy main_only = [](std::string_view label, bool, std::string_view) {
    return label == "main" ? CallVerdict::Allowed : CallVerdict::RefusedWindow;
  };
  auto refused = admit_call(call, main_only);
  ASSERT_FALSE(refused.has_value());
  // by_policy separates a refusal by the policy from a request that the host itself turns away as
  // malformed.
  EXPECT_TRUE(refused.error().by_policy);
  EXPECT_EQ(refused.error().command, "echo");
  EXPECT_EQ(refused.error().answer.status, ipc::kStatusRefused);
  EXPECT_EQ(body_reads, 0);

  call.window_label = "main";
  auto admitted = admit_call(call, main_only);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->command, "echo");
  EXPECT_EQ(body_reads, 1);

  // Names the policy does not know stay unknown unless also granted.
  CallPolicy knows_nothing = [](std::string_view, bool, std::string_view) { return CallVerdict::UnknownCommand; };
  EXPECT_EQ(admit_call(call, knows_nothing).error().answer.status, ipc::kStatusUnknownCommand);
  // The optional last argument grants commands by name, which turns the policy's unknown verdict
  // into admission.
  EXPECT_TRUE(admit_call(call, knows_nothing, [](std::string_view name) { return name == "echo"; }).has_value());
}

// The policy here allows everything, so each refusal has to come from the request itself and
// by_policy must be false.
TEST(WebHostCalls, MalformedRequestsAreAnsweredByTheHost) {
  CallPolicy allow = [](std::string_view, bool, std::string_view) { return CallVerdict::Allowed; };
  struct Case {
    const char* uri;
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"ipc://elsewhere/echo", "POST", "/echo", ipc::kStatusUnknownCommand},
      {"ipc://localhost/echo", "GET", "/echo", 405},
      {"ipc://localhost/%zz", "POST", "/%zz", ipc::kStatusMalformed},
  };
  for (const auto& c : cases) {
    // No header lookup or body reader is given, because these requests fail on their address,
    // method or path alone.
    IncomingCall call{
        .uri = c.uri, .method = c.method, .raw_path = c.path, .window_label = "main", .from_app_origin = true};
    auto answer = admit_call(call, allow);
    ASSERT_FALSE(answer.has_value()) << c.uri;
    EXPECT_FALSE(answer.error().by_policy) << c.uri;
    EXPECT_EQ(answer.error().answer.status, c.status) << c.uri;
  }
  // An oversized argument header is refused before the body is read.
  std::string big(ipc::kMaxArgsHeaderBytes + 1, 'x');
  IncomingCall call{.uri = "ipc://localhost/echo",
                    .method = "POST",
                    .raw_path = "/echo",
                    .window_label = "main",
                    .from_app_origin = true,
                    .header = [&](std::string_view name) {
                      // The view points into big, which therefore has to outlive the call; other
                      // headers are reported as absent.
                      return name == ipc::kArgsHeader ? std::optional<std::string_view>(big) : std::nullopt;
                    }};
  EXPECT_EQ(admit_call(call, allow).error().answer.status, ipc::kStatusTooLarge);
}

}  // namespace
}  // namespace rilo::platform
