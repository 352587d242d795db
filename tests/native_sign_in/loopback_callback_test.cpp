/*
 * Plays the browser's part against the sign-in callback listener over real loopback sockets. The
 * fixture binds a port, runs await_current_callback on another thread, and lets each test send raw
 * requests and then collect the result. Requests that are not the callback get a failure page and
 * the wait goes on; a callback on the root path ends it, with either the code or an error. The
 * overall time limit follows a clock moved by hand, while the limit for one connection runs in
 * real time.
 */
#include "native_sign_in/loopback_callback.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/sys_net.hpp"
#include "support/testing.hpp"

namespace rilo::native_sign_in {
namespace {

using namespace std::chrono_literals;

// Time that moves only when a test calls advance, so the 180 second limit can be tested without
// waiting for it. The value is atomic because the waiting thread reads it while the test thread
// changes it. Wall and monotonic time are the same number here.
class ManualClock final : public platform::Clock {
 public:
  std::int64_t wall_ns() const override { return now_.load(); }
  std::int64_t monotonic_ns() const override { return now_.load(); }
  void advance(std::chrono::nanoseconds by) { now_ += by.count(); }

 private:
  std::atomic<std::int64_t> now_{1'000'000'000};
};

struct Reply {
  std::string status_line;
  // Empty when the header is missing, so that comparing it with the body size fails instead of
  // matching an empty body by chance.
  std::optional<std::size_t> content_length;
  std::string body;
};

// Splits a raw answer at the first empty line. Without one the reply stays blank, so a cut-off
// answer fails the status check in the test.
Reply parse_reply(const std::string& raw) {
  Reply reply;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  reply.status_line = raw.substr(0, raw.find("\r\n"));
  auto at = raw.find("\r\nContent-Length: ");
  // The 18 is the length of the searched text: two line-end characters, then 16 for the header
  // name, colon and space. The match must lie before the end of the head, so that the same words
  // in the body do not count.
  if (at != std::string::npos && at < head_end) reply.content_length = std::stoul(raw.substr(at + 18));
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// Connects, sends the bytes (if any) and reads the answer until the server closes.
Reply send_request(std::uint16_t port, const std::string& bytes) {
  auto fd = sys::connect_loopback_tcp(port);
  if (!fd) {
    ADD_FAILURE() << "connect: " << os_error_text(fd.error());
    return {};
  }
  if (!bytes.empty()) {
    ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(sys::write_all(fd->get(), view).has_value());
  }
  (void)sys::set_receive_timeout(fd->get(), 10s);
  std::string raw;
  char buffer[65536];
  for (;;) {
    auto n = sys::recv(fd->get(), buffer, sizeof buffer);
    // Stops when the server closes the connection, and also on an error such as the 10 second
    // receive timeout, so a silent server cannot hang the test. Whatever arrived by then is
    // parsed.
    if (!n || *n == 0) break;
    raw.append(buffer, *n);
  }
  return parse_reply(raw);
}

// Exactly the buffer's 16384 bytes, with no empty line.
std::string long_head_without_end() {
  std::string head = "GET /?code=c&state=st4te-_ HTTP/1.1\r\nX-Filler: ";
  return head + std::string(16384 - head.size(), 'x');
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

// Each start begins one wait on a fresh port, and finish collects its result, which can be taken
// once per start. A test may start again after finish, as the loop over invalid callbacks does.
class LoopbackCallbackTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds per_connection = 3s) {
    auto listener = MUST(bind_loopback_listener("Rilo could not open a private sign-in callback."));
    port_ = listener.port;
    CallbackWait wait;
    wait.clock = &clock_;
    wait.per_connection = per_connection;
    wait.check_session = [this]() -> Result<void> {
      if (session_changed_) return fail("ACCOUNT_SESSION_CHANGED");
      return {};
    };
    // The socket is already bound when the thread starts, so the port is known and clients can
    // connect before the wait is running. The lambda is mutable because it moves the socket out of
    // itself.
    result_ = std::async(std::launch::async, [this, wait, socket = std::move(listener.socket)]() mutable {
      return await_current_callback(std::move(socket), kState, wait);
    });
  }

  Result<std::string> finish() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    return result_.get();
  }

  // Waits 300 ms of real time, which also gives the other thread time to get going.
  bool still_waiting() { return result_.wait_for(300ms) == std::future_status::timeout; }

  void expect_refused_afterwards() { EXPECT_FALSE(sys::connect_loopback_tcp(port_).has_value()); }

  static constexpr const char* kState = "st4te-_";
  ManualClock clock_;
  std::atomic<bool> session_changed_{false};
  std::uint16_t port_ = 0;
  // Declared last so that it is destroyed first. The future comes from std::async, so its
  // destructor blocks until the thread ends, and the clock and session flag that the thread reads
  // are still alive by then.
  std::future<Result<std::string>> result_;
};

TEST_F(LoopbackCallbackTest, AValidCallbackAnswersSuccessAndReturnsTheCode) {
  start();
  // The code is form-decoded: %2B becomes a plus sign and the bare plus a space, so c%2Bd+e gives
  // "c+d e". The extra iss parameter does no harm.
  Reply reply = send_request(port_, get("/?code=c%2Bd+e&state=st4te-_&iss=https%3A%2F%2Fidp"));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.content_length, reply.body.size());
  EXPECT_EQ(reply.body, sign_in_reply(ReplyKind::Success));
  EXPECT_EQ(MUST(finish()), "c+d e");
  expect_refused_afterwards();
}

TEST_F(LoopbackCallbackTest, RequestsThatAreNotTheCallbackGetTheFailurePageAndTheWaitGoesOn) {
  // The limit is shortened because the empty request is answered only once its connection runs out
  // of time.
  start(500ms);
  const std::string not_callbacks[] = {
      get("/favicon.ico"),
      get("/callback?code=c&state=st4te-_"),
      "GET /?code=c&state=st4te-_\r\n\r\n",                                 // no HTTP version
      "POST /?code=c&state=st4te-_ HTTP/1.1\r\nContent-Length: 0\r\n\r\n",  // not GET
      long_head_without_end(),                                              // fills the buffer
      "",                                                                   // says nothing
      "GET http://[::1 HTTP/1.1\r\n\r\n",                                   // target does not parse
  };
  for (const auto& request : not_callbacks) {
    Reply reply = send_request(port_, request);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request") << request.substr(0, 60);
    EXPECT_EQ(reply.content_length, reply.body.size());
    EXPECT_EQ(reply.body, sign_in_reply(ReplyKind::Failure));
    ASSERT_TRUE(still_waiting()) << request.substr(0, 60);
  }
  send_request(port_, get("/?state=st4te-_&code=ok"));
  EXPECT_EQ(MUST(finish()), "ok");
}

TEST_F(LoopbackCallbackTest, TheFailurePageLengthCountsApostrophesAsThreeBytes) {
  start();
  std::string raw_body = send_request(port_, get("/favicon.ico")).body;
  std::size_t characters = 0;
  for (unsigned char c : raw_body)
    if ((c & 0xC0) != 0x80) ++characters;
  // Every non-ASCII character of the page is one of the two apostrophes
  // (three bytes each); the header counts bytes.
  EXPECT_EQ(raw_body.size(), characters + 4);
  // The favicon request did not end the wait, so a session change is used to stop the thread.
  session_changed_ = true;
  EXPECT_FALSE(finish().has_value());
}

TEST_F(LoopbackCallbackTest, InvalidCallbacksOnTheRootEndTheWait) {
  // These have the right method and path, so they are taken as the callback and end the wait
  // instead of letting it go on. A repeated parameter is refused even when both values agree, and
  // the state is compared with its case.
  const std::string invalid[] = {
      get("/?code=a&code=b&state=st4te-_"),
      get("/?code=a&state=st4te-_&state=st4te-_"),
      get("/?code=a&state=other"),
      get("/?code=a&state=ST4TE-_"),
      get("/?code=&state=st4te-_"),
      get("/?code=a"),
      get("/?error=access_denied&error_description=no&state=st4te-_"),
      get("/"),
  };
  for (const auto& request : invalid) {
    start();
    Reply reply = send_request(port_, request);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request") << request;
    auto result = finish();
    ASSERT_FALSE(result.has_value()) << request;
    EXPECT_EQ(result.error(), "Rilo rejected an invalid sign-in callback.") << request;
    expect_refused_afterwards();
  }
}

TEST_F(LoopbackCallbackTest, ASilentClientIsAnsweredAfterItsDeadline) {
  start(300ms);
  auto silent = MUST(sys::connect_loopback_tcp(port_));
  // Connections are served one at a time, so this client gets its answer after the silent one has
  // used up its 300 ms. The manual clock is not moved, which shows that this limit does not depend
  // on it.
  Reply reply = send_request(port_, "");  // queued behind the silent one
  EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request");
  ASSERT_TRUE(still_waiting());
  send_request(port_, get("/?code=x&state=st4te-_"));
  EXPECT_EQ(MUST(finish()), "x");
}

TEST_F(LoopbackCallbackTest, EndsAfter180SecondsWithoutACallback) {
  start();
  ASSERT_TRUE(still_waiting());  // the wait has taken its start time
  clock_.advance(179s);
  ASSERT_TRUE(still_waiting());
  // Brings the total to exactly 180 seconds, which already counts as timed out. No client
  // connects, so the wait must look at the clock on its own.
  clock_.advance(1s);
  auto result = finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Rilo sign-in timed out. Nothing was connected.");
  expect_refused_afterwards();
}

TEST_F(LoopbackCallbackTest, ASessionChangeEndsTheWait) {
  start();
  ASSERT_TRUE(still_waiting());
  session_changed_ = true;
  auto result = finish();
  ASSERT_FALSE(result.has_value());
  // The error from check_session is passed on word for word, without a sign-in text around it.
  EXPECT_EQ(result.error(), "ACCOUNT_SESSION_CHANGED");
  expect_refused_afterwards();
}

TEST(LoopbackPeers, OnlyLoopbackAddressesCount) {
  auto v4 = [](const char* text) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return s;
  };
  auto v6 = [](const char* text) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return s;
  };
  EXPECT_TRUE(sys::is_loopback(v4("127.0.0.1")));
  EXPECT_TRUE(sys::is_loopback(v4("127.255.0.9")));
  EXPECT_FALSE(sys::is_loopback(v4("128.0.0.1")));
  EXPECT_FALSE(sys::is_loopback(v4("10.0.0.1")));
  EXPECT_FALSE(sys::is_loopback(v4("0.0.0.0")));
  EXPECT_TRUE(sys::is_loopback(v6("::1")));
  EXPECT_FALSE(sys::is_loopback(v6("::2")));
  EXPECT_FALSE(sys::is_loopback(v6("fe80::1")));
}

}  // namespace
}  // namespace rilo::native_sign_in
