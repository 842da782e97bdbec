// Shared timing helpers for the generator and replay loops.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace feedsim {

using Clock = std::chrono::steady_clock;

// One tick every 1/rate seconds on a fixed schedule, so slow ticks do not make the rate drift.
class Ticker {
 public:
  Ticker(boost::asio::any_io_executor ex, double ratePerSecond)
      : timer_(ex),
        period_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(ratePerSecond > 0 ? 1.0 / ratePerSecond : 1.0))),
        next_(Clock::now()) {}

  boost::asio::awaitable<void> wait() {
    next_ += period_;
    auto now = Clock::now();
    if (next_ < now - 10 * period_) next_ = now;  // after a stall, do not burst to catch up
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

inline boost::asio::awaitable<void> sleepFor(Clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace feedsim
