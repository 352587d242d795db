// Steps taken on the main thread from a worker: the value comes back, a host
// that takes no more work says so, and a bounded wait that runs out leaves
// the step unrun for good.

#include "platform/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/fake_app.hpp"

namespace rilo::platform {
namespace {

using namespace std::chrono_literals;

TEST(MainThread, TheStepRunsOnTheMainThreadAndItsValueComesBack) {
  testing::FakeApp app;
  auto value = call_on_main_thread(app, [&app] { return app.is_main_thread() ? 7 : -1; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  auto bounded = call_on_main_thread_for(app, 5s, [&app] { return app.is_main_thread(); });
  EXPECT_EQ(bounded, MainThreadResult<bool>(true));

  // On the main thread itself the step runs at once instead of waiting for
  // itself.
  std::promise<MainThreadResult<int>> inner;
  ASSERT_TRUE(app.run_on_main_thread([&] { inner.set_value(call_on_main_thread(app, [] { return 3; })); }));
  EXPECT_EQ(inner.get_future().get(), MainThreadResult<int>(3));
}

TEST(MainThread, AHostThatTakesNoMoreWorkSaysSo) {
  testing::FakeApp app;
  app.refuse_main_thread = true;
  bool ran = false;
  auto value = call_on_main_thread(app, [&ran] { return ran = true; });
  EXPECT_EQ(value, MainThreadResult<bool>(std::unexpected(MainThreadFailure::NotRun)));
  EXPECT_FALSE(ran);
}

TEST(MainThread, ABoundedWaitThatRunsOutLeavesTheStepUnrun) {
  testing::FakeApp app;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(app.run_on_main_thread([released] { released.wait(); }));  // the main thread is busy

  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto value = call_on_main_thread_for(app, 100ms, [ran] { return ran->exchange(true); });
  EXPECT_EQ(value, MainThreadResult<bool>(std::unexpected(MainThreadFailure::NoAnswer)));

  release.set_value();
  // Everything queued before this marker has run once it answers.
  EXPECT_EQ(call_on_main_thread(app, [] { return 1; }), MainThreadResult<int>(1));
  EXPECT_FALSE(ran->load()) << "a step abandoned by its caller ran later";
}

}  // namespace
}  // namespace rilo::platform
