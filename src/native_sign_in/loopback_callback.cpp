/*
 * Waits on a loopback port for the browser's redirect and takes the authorization code out of it.
 * await_current_callback accepts one connection at a time, read_head collects the request,
 * check_callback_request judges its first line, and browser_reply answers before the verdict is
 * acted on. The overall limit is measured on the clock passed in, while socket reads and writes
 * are measured on the steady clock, so the remaining time is converted for each connection.
 */
#include "native_sign_in/loopback_callback.hpp"

#include <cerrno>
#include <thread>
#include <vector>

#include "common/sys_net.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace rilo::native_sign_in {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Truncates toward zero, so less than a microsecond left counts as none. Callers stop at zero or
// below before setting a socket timeout, because a zero timeout means no limit in the socket API.
std::chrono::microseconds left_until(SteadyClock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
}

// Reads until the head's empty line; false on error, end of stream, the
// deadline or a full buffer without it.
bool read_head(int connection, SteadyClock::time_point deadline, std::string& head) {
  head.clear();
  char buffer[kCallbackHeadLimit];
  std::size_t filled = 0;
  while (filled < sizeof buffer) {
    // Worked out again before each receive, so a client sending one byte at a time cannot stretch
    // the deadline.
    auto left = left_until(deadline);
    if (left.count() <= 0) return false;
    (void)sys::set_receive_timeout(connection, left);
    auto n = sys::recv(connection, buffer + filled, sizeof buffer - filled);
    if (!n || *n == 0) return false;
    // The four-byte terminator may be split between two receives, so the search backs up three
    // bytes. With 100 bytes held it starts at 97, which finds a terminator occupying bytes 97 to
    // 100.
    std::size_t search_from = filled >= 3 ? filled - 3 : 0;
    filled += *n;
    if (std::string_view(buffer + search_from, filled - search_from).find("\r\n\r\n") != std::string_view::npos) {
      head.assign(buffer, filled);
      return true;
    }
  }
  return false;
}

}  // namespace

Result<LoopbackListener> bind_loopback_listener(std::string_view failure_text) {
  // Port 0 lets the system pick a free port; the real number is read back because the redirect URI
  // has to name it.
  auto socket = sys::listen_loopback_tcp(0);
  if (!socket) return fail(std::string(failure_text));
  auto port = sys::local_port(socket->get());
  if (!port || *port == 0) return fail(std::string(failure_text));
  return LoopbackListener{std::move(*socket), *port};
}

// For "GET /?code=abc&state=xyz HTTP/1.1" the target is "/?code=abc&state=xyz", giving Valid with
// "abc" when expected_state is "xyz". "/favicon.ico" gives NotCallback, so a browser's side
// request does not end the wait. A plain "/" without a query is Invalid.
CallbackCheck check_callback_request(std::string_view head, std::string_view expected_state) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("GET ")) return {};
  std::string_view rest = line.substr(4);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view target = rest.substr(0, space);

  // The target is only a path and query, so a scheme and host are put in front to make it parse as
  // an absolute URL.
  auto parsed = url::parse("http://localhost" + std::string(target));
  if (!parsed || parsed->pathname() != "/") return {};

  std::vector<std::string> states, codes;
  if (parsed->query) {
    for (auto& [name, value] : url::form_urlencoded_parse(*parsed->query)) {
      if (name == "state") states.push_back(std::move(value));
      if (name == "code") codes.push_back(std::move(value));
    }
  }
  // Values are collected in lists so that repeats show: two state parameters are refused even when
  // both match. An answer without a code, such as a provider's error redirect, is refused here
  // too.
  bool valid = states.size() == 1 && states[0] == expected_state && codes.size() == 1 && !codes[0].empty();
  if (!valid) return {CallbackVerdict::Invalid, {}};
  return {CallbackVerdict::Valid, std::move(codes[0])};
}

bool browser_reply(int connection, ReplyKind kind, SteadyClock::time_point overall_deadline,
                   std::chrono::milliseconds per_connection) {
  auto deadline = std::min(SteadyClock::now() + per_connection, overall_deadline);
  std::string bytes = browser_reply_bytes(kind);
  std::size_t sent = 0;
  // A send may take only part of the bytes, so the loop goes on from `sent` with whatever time is
  // left.
  while (sent < bytes.size()) {
    auto left = left_until(deadline);
    if (left.count() <= 0) return false;
    if (!sys::set_send_timeout(connection, left)) return false;
    auto n = sys::send(connection, bytes.data() + sent, bytes.size() - sent);
    if (!n || *n == 0) return false;
    sent += *n;
  }
  return SteadyClock::now() <= deadline;
}

Result<std::string> await_current_callback(UniqueFd listener, std::string_view expected_state,
                                           const CallbackWait& wait) {
  platform::SystemClock system_clock;
  const platform::Clock& clock = wait.clock ? *wait.clock : system_clock;
  // A blocking accept would hold up the deadline and session checks until some client connected.
  if (!sys::set_nonblocking(listener.get(), true)) return fail(std::string(kCallbackNotProtected));
  const std::int64_t deadline_ns =
      clock.monotonic_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait.overall).count();

  std::string head;
  for (;;) {
    std::int64_t left_ns = deadline_ns - clock.monotonic_ns();
    if (left_ns <= 0) return fail(std::string(kCallbackTimedOut));
    if (wait.check_session) TRY(wait.check_session());

    sockaddr_storage peer{};
    auto accepted = sys::accept(listener.get(), peer);
    if (!accepted) {
      int error = accepted.error();
      if (error == EAGAIN || error == EWOULDBLOCK) {
        std::this_thread::sleep_for(wait.poll_interval);
        continue;
      }
      // A connection that was reset while it queued is that client's
      // problem, not the end of the wait.
      if (error == ECONNABORTED) continue;
      return fail(std::string(kCallbackNotReceived));
    }
    UniqueFd connection = std::move(*accepted);
    if (!sys::is_loopback(peer)) continue;
    // Some systems let an accepted socket inherit the listener's non-blocking mode; the timed
    // reads and writes below need a blocking one.
    if (!sys::set_nonblocking(connection.get(), false)) continue;
    if (!sys::set_send_timeout(connection.get(), wait.per_connection)) continue;
    (void)sys::set_receive_timeout(connection.get(), wait.per_connection);

    auto now = SteadyClock::now();
    auto overall_deadline = now + std::chrono::nanoseconds(left_ns);
    // With 10 seconds left overall, a request gets the default 3 seconds; with 2 seconds left, it
    // gets only 2.
    auto request_deadline = std::min(now + wait.per_connection, overall_deadline);

    if (!read_head(connection.get(), request_deadline, head)) {
      browser_reply(connection.get(), ReplyKind::Failure, overall_deadline, wait.per_connection);
      continue;
    }
    CallbackCheck check = check_callback_request(head, expected_state);
    switch (check.verdict) {
      case CallbackVerdict::NotCallback:
        browser_reply(connection.get(), ReplyKind::Failure, overall_deadline, wait.per_connection);
        continue;
      case CallbackVerdict::Invalid:
        browser_reply(connection.get(), ReplyKind::Failure, overall_deadline, wait.per_connection);
        return fail(std::string(kCallbackRejected));
      case CallbackVerdict::Valid:
        // The code is handed over only after the success page has gone out in full; otherwise it
        // is dropped and the sign-in has to start again.
        if (!browser_reply(connection.get(), ReplyKind::Success, overall_deadline, wait.per_connection))
          return fail(std::string(kCallbackUnfinished));
        return std::move(check.code);
    }
  }
}

}  // namespace rilo::native_sign_in
