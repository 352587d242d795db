// The cost of one sign-in reply (page filled and HTTP answer assembled)
// after the first, which builds the template with its embedded assets.
// Goal: under 1 ms per reply.
#include "native_sign_in/sign_in_reply.hpp"

#include <chrono>
#include <cstdio>

int main() {
  using namespace rilo::native_sign_in;
  using Clock = std::chrono::steady_clock;

  auto first_start = Clock::now();
  std::size_t sink = browser_reply_bytes(ReplyKind::Success).size();
  double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first_start).count();

  constexpr int kRounds = 400;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    sink += browser_reply_bytes(i % 2 == 0 ? ReplyKind::Success : ReplyKind::Failure).size();
  double per_reply_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds;

  constexpr double kGoalMs = 1.0;
  std::printf(
      "sign-in reply: first %.3f ms (builds the template); after the first %.4f ms per reply "
      "(%zu bytes), %.2f of the 1 ms goal%s\n",
      first_ms, per_reply_ms, sink / (kRounds + 1), per_reply_ms / kGoalMs,
      per_reply_ms < kGoalMs ? "" : "  ** over the goal **");
  return per_reply_ms < kGoalMs ? 0 : 1;
}
