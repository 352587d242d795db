#pragma once
// The one-shot HTTP listener on 127.0.0.1 that receives the browser after
// the identity provider has redirected it with the authorization code.
//
// The wait accepts connections until one request on path "/" carries a
// valid callback (or until the deadline, a session change or a fatal accept
// error). Requests on other paths, unreadable or oversized requests get the
// failure page and the wait goes on; an invalid callback on "/" gets the
// failure page and ends the wait. Connections from non-loopback peers are
// closed unanswered. The listener is closed when the wait returns.
//
// Runs on the caller's (blocking-pool) thread. The listener is polled every
// 100 ms, so a session change is noticed within about that time unless a
// request is being read (at most 3 seconds per connection).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "native_sign_in/sign_in_reply.hpp"
#include "platform/app.hpp"

namespace rilo::native_sign_in {

inline constexpr std::string_view kCallbackNotProtected = "Rilo could not protect the sign-in callback.";
inline constexpr std::string_view kCallbackNotReceived = "Rilo could not receive the sign-in callback.";
inline constexpr std::string_view kCallbackTimedOut = "Rilo sign-in timed out. Nothing was connected.";
inline constexpr std::string_view kCallbackRejected = "Rilo rejected an invalid sign-in callback.";
inline constexpr std::string_view kCallbackUnfinished = "Rilo could not finish the sign-in callback. Try again.";

inline constexpr std::size_t kCallbackHeadLimit = 16384;

// A listening TCP socket on 127.0.0.1 with a port the system chose.
struct LoopbackListener {
  UniqueFd socket;
  std::uint16_t port = 0;
};
// nullopt-free: an error text is the caller's own sentence.
Result<LoopbackListener> bind_loopback_listener(std::string_view failure_text);

struct CallbackWait {
  // Run at every turn of the accept loop; its error ("ACCOUNT_SESSION_CHANGED")
  // ends the wait.
  std::function<Result<void>()> check_session;
  // Measures the overall deadline (virtual in tests and the headless host).
  const platform::Clock* clock = nullptr;
  std::chrono::milliseconds overall = std::chrono::seconds(180);
  std::chrono::milliseconds per_connection = std::chrono::seconds(3);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100);
};

// The authorization code, or an error text.
Result<std::string> await_current_callback(UniqueFd listener, std::string_view expected_state,
                                           const CallbackWait& wait);

// Writes the success or failure answer on a blocking connection. The write
// deadline is the earlier of 3 seconds from now and overall_deadline. True
// only when every byte went out before the deadline.
bool browser_reply(int connection, ReplyKind kind, std::chrono::steady_clock::time_point overall_deadline,
                   std::chrono::milliseconds per_connection = std::chrono::seconds(3));

// Validates the request head's first line as a callback for expected_state.
// Exposed for tests.
enum class CallbackVerdict { NotCallback, Invalid, Valid };
struct CallbackCheck {
  CallbackVerdict verdict = CallbackVerdict::NotCallback;
  std::string code;
};
CallbackCheck check_callback_request(std::string_view head, std::string_view expected_state);

}  // namespace rilo::native_sign_in
