// Wiring of the running service: see service.h.
#include "service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace feed {
namespace asio = boost::asio;

namespace {

// Returns once ctx is cancelled.
asio::awaitable<void> waitCancelled(CancelContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  // The callback may run on another thread; the timer is touched only on its executor.
  auto registration = ctx.onCancel([&timer, ex] { asio::post(ex, [&timer] { timer.cancel(); }); });
  while (!ctx.cancelled()) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Status> runService(const Config& cfg, CancelPtr root) {
  (void)cfg;
  // The writer runs here; until the service's parts exist the main task only waits for the stop.
  co_await waitCancelled(*root);
  co_return Status{};
}

}  // namespace feed
