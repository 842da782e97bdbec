// Cancellable sleeps, the ticker and the one-shot timer: see timer.h.
#include "async/timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace feed {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class RealClock final : public Clock {
 public:
  MonoTime now() const override { return monoNow(); }
  asio::awaitable<bool> sleepFor(CancelContext& ctx, MonoClock::duration d) override {
    return feed::sleepFor(ctx, d);
  }
};

}  // namespace

asio::awaitable<bool> sleepFor(CancelContext& ctx, MonoClock::duration d) {
  if (ctx.cancelled()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  // Shared with the cancel callback, whose posted expiry may run after this frame is gone.
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  // An expiry in the past also completes a wait that has not started yet, so a cancellation
  // between the check above and the wait below is not lost.
  auto registration = ctx.onCancel([timer, ex] {
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  auto [ec] = co_await timer->async_wait(kTuple);
  co_return !ec && !ctx.cancelled();
}

Clock& realClock() {
  static RealClock clock;
  return clock;
}

Ticker::Ticker(const asio::any_io_executor& ex, MonoClock::duration period)
    : timer_(ex), period_(period), next_(MonoClock::now() + period) {}

Ticker::~Ticker() { timer_.cancel(); }

asio::awaitable<bool> Ticker::wait() {
  timer_.expires_at(next_);
  auto [ec] = co_await timer_.async_wait(kTuple);
  if (ec) co_return false;
  // Ticks missed while nobody waited collapse into the one just delivered.
  auto now = MonoClock::now();
  next_ += period_;
  if (next_ <= now) next_ = now + period_;
  co_return true;
}

OneShotTimer::OneShotTimer(const asio::any_io_executor& ex) : timer_(ex) {}

OneShotTimer::~OneShotTimer() { timer_.cancel(); }

void OneShotTimer::arm(MonoClock::duration after) {
  deadline_ = addSaturated(MonoClock::now(), after);
  ++generation_;
  timer_.cancel();  // a wait in progress picks up the new deadline
}

void OneShotTimer::stop() {
  deadline_.reset();
  ++generation_;
  timer_.cancel();
}

asio::awaitable<bool> OneShotTimer::wait() {
  for (;;) {
    auto generation = generation_;
    timer_.expires_at(deadline_ ? *deadline_ : asio::steady_timer::time_point::max());
    auto [ec] = co_await timer_.async_wait(kTuple);
    if (!ec) {
      deadline_.reset();
      co_return true;
    }
    if (generation == generation_) co_return false;  // cancelled, not re-armed
  }
}

}  // namespace feed
