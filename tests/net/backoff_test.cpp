// The reconnect loop: wait sequence, resets, jitter bounds, log lines and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "async/reconnect.h"
#include "async/timer.h"
#include "config/config.h"
#include "config/timing.h"
#include "fake_venue.h"
#include "log_capture.h"
#include "util/log.h"

namespace feed {
namespace {

Counter reconnects;

// The loop as the service runs it for a configuration.
boost::asio::awaitable<void> runWithBackoff(CancelPtr ctx, const Config& cfg,
                                            std::string_view label, ConnectFn fn,
                                            Clock& clock = realClock()) {
  const Backoff backoff{cfg.reconnectBaseMs, cfg.reconnectMaxMs, kTiming.longAttempt};
  co_await feed::runWithBackoff(std::move(ctx), backoff, label, reconnects, std::move(fn), clock);
}

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using test::ScriptedClock;

constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();

using test::LogCapture;

struct Attempt {
  Ms lasts;
  bool fails;
};

TEST(BackoffTest, WaitSequenceAndLogLines) {
  struct Case {
    const char* name;
    std::int64_t base, max;
    std::vector<Attempt> attempts;
    std::vector<std::int64_t> nominal;  // the backoff logged and waited after each attempt
  } cases[] = {
      {"five quick failures double from the base",
       500,
       30000,
       {{1ms, true}, {1ms, true}, {1ms, true}, {1ms, true}, {1ms, true}},
       {500, 1000, 2000, 4000, 8000}},
      {"the cap holds once reached",
       500,
       3000,
       {{1ms, true}, {1ms, true}, {1ms, true}, {1ms, true}, {1ms, true}},
       {500, 1000, 2000, 3000, 3000}},
      {"an attempt over 10 s starts again at the base",
       500,
       30000,
       {{1ms, true}, {1ms, true}, {1ms, true}, {11000ms, true}, {1ms, true}},
       {500, 1000, 2000, 500, 1000}},
      {"exactly 10 s is not long",
       500,
       30000,
       {{1ms, true}, {1ms, true}, {10000ms, true}},
       {500, 1000, 2000}},
      {"base above the cap is used unchanged first",
       1000,
       300,
       {{1ms, true}, {1ms, true}, {1ms, true}, {11000ms, true}},
       {1000, 300, 300, 1000}},
      {"clean returns wait without a log line",
       500,
       30000,
       {{1ms, false}, {1ms, false}, {1ms, true}},
       {500, 1000, 2000}},
      // Beyond the longest wait the clock can express, settings saturate instead of wrapping
      // round to no wait at all, and the log shows the wait as it really is.
      {"a base beyond the clock's range saturates",
       kHuge / 1000,
       kHuge,
       {{0ms, true}, {0ms, true}},
       {kMaxDurationMs, kMaxDurationMs}},
      {"the largest base and cap", kHuge, kHuge, {{0ms, true}}, {kMaxDurationMs}},
      {"doubling stops at the clock's range",
       std::int64_t{1} << 40,
       kHuge,
       {{1ms, true}, {1ms, true}, {1ms, true}, {1ms, true}, {0ms, true}},
       {std::int64_t{1} << 40, std::int64_t{1} << 41, std::int64_t{1} << 42, std::int64_t{1} << 43,
        kMaxDurationMs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ScriptedClock clock;
    Config cfg;
    cfg.reconnectBaseMs = c.base;
    cfg.reconnectMaxMs = c.max;
    auto ctx = CancelContext::makeRoot();
    size_t calls = 0;
    auto fn = [&](CancelPtr) -> asio::awaitable<Status> {
      if (calls == c.attempts.size()) {  // the last call ends the test, unlogged
        ++calls;
        ctx->cancel();
        co_return Error{"read: operation aborted"};
      }
      const auto& a = c.attempts[calls++];
      clock.advance(a.lasts);
      if (a.fails) co_return Error{"dial: connection refused"};
      co_return Status{};
    };
    asio::io_context ioc;
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await runWithBackoff(ctx, cfg, "binance", fn, clock);
          done = true;
        },
        asio::detached);
    ioc.run();
    ASSERT_TRUE(done);
    EXPECT_EQ(calls, c.attempts.size() + 1);
    ASSERT_EQ(clock.waits.size(), c.nominal.size());
    std::vector<std::string> want;
    for (size_t i = 0; i < c.nominal.size(); ++i) {
      auto n = static_cast<double>(c.nominal[i]);
      auto w = static_cast<double>(clock.waits[i].count());
      EXPECT_GE(w, std::floor(0.9 * n)) << "wait " << i;
      EXPECT_LT(w, 1.1 * n) << "wait " << i;
      if (c.attempts[i].fails)
        want.push_back("binance: dial: connection refused \u2014 reconnecting in " +
                       std::to_string(c.nominal[i]) + "ms");
    }
    EXPECT_EQ(logs.lines, want);
  }
}

TEST(BackoffTest, JitterVariesTheWait) {
  // Twenty waits of a nominal 10 s are not all the same whole number of milliseconds.
  ScriptedClock clock;
  Config cfg;
  cfg.reconnectBaseMs = 10000;
  cfg.reconnectMaxMs = 10000;
  auto ctx = CancelContext::makeRoot();
  int calls = 0;
  auto fn = [&](CancelPtr) -> asio::awaitable<Status> {
    if (++calls > 20) ctx->cancel();
    co_return Status{};
  };
  asio::io_context ioc;
  asio::co_spawn(ioc, runWithBackoff(ctx, cfg, "coinbase", fn, clock), asio::detached);
  ioc.run();
  ASSERT_EQ(clock.waits.size(), 20u);
  std::sort(clock.waits.begin(), clock.waits.end());
  EXPECT_NE(clock.waits.front(), clock.waits.back());
  EXPECT_GE(clock.waits.front(), 9000ms);
  EXPECT_LT(clock.waits.back(), 11000ms);
}

// Fails every attempt with the real clock and cancels 20 ms in, while the loop waits.
void cancelDuringWait(std::int64_t base, const std::string& logged) {
  LogCapture logs;
  Config cfg;
  cfg.reconnectBaseMs = base;
  cfg.reconnectMaxMs = kHuge;
  auto ctx = CancelContext::makeRoot();
  int calls = 0;
  auto fn = [&](CancelPtr) -> asio::awaitable<Status> {
    ++calls;
    co_return Error{"dial: refused"};
  };
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await runWithBackoff(ctx, cfg, "norvane", fn);
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto other = CancelContext::makeRoot();
        co_await sleepFor(*other, 20ms);  // the loop is in its wait by now
        ctx->cancel();
      },
      asio::detached);
  auto start = monoNow();
  ioc.run();
  EXPECT_TRUE(done);
  EXPECT_LT(monoNow() - start, 60s);  // far below the 540 s the shortest wait would take
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(logs.lines, testing::ElementsAre("norvane: dial: refused \u2014 reconnecting in " +
                                               logged + "ms"));
}

// With the real clock: a wait of ten minutes ends as soon as the context is cancelled. So does
// one of centuries, from a setting past the clock's range that must not mean "retry at once".
TEST(BackoffTest, CancelDuringWaitReturnsAtOnce) {
  struct Case {
    std::int64_t base;
    std::string logged;
  } cases[] = {
      {600000, "600000"},
      {kHuge / 1000, std::to_string(kMaxDurationMs)},
      {kHuge, std::to_string(kMaxDurationMs)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    cancelDuringWait(c.base, c.logged);
  }
}

// The attempt itself is cut short by the cancellation and fails because of it: not logged, no
// further attempt.
TEST(BackoffTest, CancelWhileConnectedLogsNothing) {
  LogCapture logs;
  Config cfg;
  auto ctx = CancelContext::makeRoot();
  int calls = 0;
  auto fn = [&](CancelPtr c) -> asio::awaitable<Status> {
    ++calls;
    if (!co_await sleepFor(*c, 1h)) co_return Error{"read: operation aborted"};
    co_return Status{};
  };
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await runWithBackoff(ctx, cfg, "coinbase", fn);
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto other = CancelContext::makeRoot();
        co_await sleepFor(*other, 5ms);
        ctx->cancel();
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logs.lines.empty());
}

TEST(BackoffTest, AlreadyCancelledNeverCalls) {
  Config cfg;
  auto ctx = CancelContext::makeRoot();
  ctx->cancel();
  int calls = 0;
  auto fn = [&](CancelPtr) -> asio::awaitable<Status> {
    ++calls;
    co_return Status{};
  };
  asio::io_context ioc;
  asio::co_spawn(ioc, runWithBackoff(ctx, cfg, "coinbase", fn), asio::detached);
  ioc.run();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace feed
