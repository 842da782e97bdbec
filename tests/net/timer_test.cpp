// Cancellable waits: sleeps, the ticker and the one-shot timer.
#include "async/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "run_task.h"

namespace feed {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::runTask;

TEST(SleepForTest, CompletesOrGivesWayToCancel) {
  runTask([]() -> asio::awaitable<void> {
    auto ctx = CancelContext::makeRoot();
    EXPECT_TRUE(co_await sleepFor(*ctx, 1ms));
    ctx->cancel();
    auto start = monoNow();
    EXPECT_FALSE(co_await sleepFor(*ctx, 1h));
    EXPECT_LT(monoNow() - start, 1s);
  });
}

TEST(SleepForTest, CancelFromAnotherTaskEndsTheWait) {
  auto ctx = CancelContext::makeRoot();
  std::optional<bool> result;
  asio::io_context ioc;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { result = co_await sleepFor(*ctx, 1h); },
      asio::detached);
  asio::steady_timer canceller(ioc, 5ms);
  canceller.async_wait([&](auto) { ctx->cancel(); });
  ioc.run();
  EXPECT_EQ(result, false);
}

TEST(OneShotTimerTest, RearmReplacesDeadlineOfWaitInProgress) {
  runTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    OneShotTimer timer(ex);
    EXPECT_FALSE(timer.armed());
    timer.arm(1h);
    auto rearm = [&]() -> asio::awaitable<void> {
      co_await sleepFor(*CancelContext::makeRoot(), 2ms);
      timer.arm(3ms);
    };
    auto start = monoNow();
    bool fired = co_await (timer.wait() && rearm());
    EXPECT_TRUE(fired);
    EXPECT_LT(monoNow() - start, 1min);
    EXPECT_FALSE(timer.armed());  // fired, so unarmed again
  });
}

TEST(OneShotTimerTest, UnarmedWaitLastsUntilItLosesARace) {
  runTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    OneShotTimer timer(ex);
    timer.arm(1ms);
    timer.stop();
    auto r = co_await (timer.wait() || sleepFor(*CancelContext::makeRoot(), 5ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(timer.armed());
  });
}

TEST(ClockTest, MillisecondsAndDeadlinesSaturate) {
  constexpr auto kHuge = std::numeric_limits<std::int64_t>::max();
  using D = MonoClock::duration;
  struct Case {
    std::int64_t ms;
    D want;
  } cases[] = {
      {0, D::zero()},
      {1500, 1500ms},
      {kMaxDurationMs, std::chrono::milliseconds(kMaxDurationMs)},
      {kMaxDurationMs + 1, D::max()},
      {kHuge / 1000, D::max()},
      {kHuge, D::max()},
      {-kMaxDurationMs - 1, D::min()},
      {std::numeric_limits<std::int64_t>::min(), D::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(fromMillis(c.ms), c.want) << c.ms;

  const MonoTime t = MonoTime{} + 1h;
  EXPECT_EQ(addSaturated(t, 1s), t + 1s);
  EXPECT_EQ(addSaturated(t, D::max()), MonoTime::max());
  EXPECT_EQ(addSaturated(t, D::max() - 1h), MonoTime::max());
  EXPECT_EQ(addSaturated(t, D::max() - 2h), MonoTime{} + (D::max() - 1h));
  EXPECT_EQ(addSaturated(MonoTime{} - 1h, D::min()), MonoTime::min());
}

// A deadline past the clock's last point is held there, not wrapped round into the past.
TEST(OneShotTimerTest, FarDeadlineDoesNotFireEarly) {
  runTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    OneShotTimer timer(ex);
    timer.arm(MonoClock::duration::max());
    auto r = co_await (timer.wait() || sleepFor(*CancelContext::makeRoot(), 20ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(timer.armed());
  });
}

TEST(TickerTest, MissedTicksCollapseIntoOne) {
  runTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Ticker ticker(ex, 5ms);
    co_await sleepFor(*CancelContext::makeRoot(), 30ms);  // five or so ticks go by unseen
    auto start = monoNow();
    EXPECT_TRUE(co_await ticker.wait());
    auto caughtUp = monoNow();
    EXPECT_LT(caughtUp - start, 1s);
    EXPECT_TRUE(co_await ticker.wait());  // a full period later, not at once
    EXPECT_GE(monoNow() - caughtUp, 4ms);
  });
}

}  // namespace
}  // namespace feed
