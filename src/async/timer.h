// Waiting that gives way to cancellation: sleeps, a periodic ticker and a re-armable one-shot
// timer for loops that race them against a queue, and the clock seam that lets tests script time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "util/cancel.h"
#include "util/clock.h"

namespace feed {

// Waits d, or less when ctx is cancelled first: then it returns false at once. Also false when
// the wait itself is cancelled (the losing side of a race).
boost::asio::awaitable<bool> sleepFor(CancelContext& ctx, MonoClock::duration d);

// Monotonic time and cancellable sleeps as loops see them; tests substitute a scripted clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual boost::asio::awaitable<bool> sleepFor(CancelContext& ctx, MonoClock::duration d) = 0;
};

// The steady clock and Asio timers.
Clock& realClock();

// Ticks every period from its creation. A tick missed while nobody waited is delivered at the
// next wait, once: like a ticker with room for one pending tick. Stopped when destroyed.
class Ticker {
 public:
  Ticker(const boost::asio::any_io_executor& ex, MonoClock::duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  // True on a tick; false when the wait was cancelled (a tick still due stays due).
  boost::asio::awaitable<bool> wait();

 private:
  boost::asio::steady_timer timer_;
  MonoClock::duration period_;
  MonoTime next_;
};

// Fires once per arming. Unarmed (as created, after stop() or after firing) a wait lasts until
// it is cancelled. Re-arming discards the earlier deadline, also for a wait in progress.
class OneShotTimer {
 public:
  explicit OneShotTimer(const boost::asio::any_io_executor& ex);
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  ~OneShotTimer();

  void arm(MonoClock::duration after);
  void stop();
  bool armed() const { return deadline_.has_value(); }

  // True when the armed deadline passed (the timer is then unarmed); false when cancelled.
  boost::asio::awaitable<bool> wait();

 private:
  boost::asio::steady_timer timer_;
  std::optional<MonoTime> deadline_;
  std::uint64_t generation_ = 0;  // bumped by arm() and stop() to tell them from a cancellation
};

}  // namespace feed
