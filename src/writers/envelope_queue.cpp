// The envelope queue: see envelope_queue.h.
#include "writers/envelope_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace feed {

EnvelopeQueue::EnvelopeQueue(const boost::asio::any_io_executor& ex, std::size_t capacity)
    : wake_(ex, 1), capacity_(capacity) {}

bool EnvelopeQueue::tryPush(EnvelopePtr env) {
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(env));
  // Fails when a token is already waiting: one is enough.
  (void)wake_.try_send(boost::system::error_code{});
  return true;
}

std::optional<EnvelopePtr> EnvelopeQueue::tryPop() {
  if (closed_ || items_.empty()) return std::nullopt;
  EnvelopePtr env = std::move(items_.front());
  items_.pop_front();
  return env;
}

boost::asio::awaitable<std::optional<EnvelopePtr>> EnvelopeQueue::receive() {
  namespace asio = boost::asio;
  for (;;) {
    // A token can outlive the envelope it announced (taken by an earlier receive): then wait on.
    if (auto env = tryPop()) co_return env;
    if (closed_) co_return std::nullopt;
    auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
}

void EnvelopeQueue::close() {
  closed_ = true;
  wake_.close();
}

}  // namespace feed
