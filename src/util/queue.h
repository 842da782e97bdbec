// A bounded queue between tasks. Producers never wait: tryPush drops the item when the queue is
// full. The single consumer awaits receive(), which also returns when its context is cancelled.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/cancel.h"

namespace feed {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Thread-safe and never waits. False: the queue was full and the item is dropped.
  bool tryPush(T item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
    return true;
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

  // The next item, or nullopt once ctx is cancelled. One consumer at a time. The wake-ups are
  // posted to the consumer's executor, so with several threads the consumer runs on a strand.
  // Raced against other operations (awaitable operators), a receive that loses the race and is
  // cancelled returns nullopt and leaves any item in the queue: nothing is taken and then lost.
  boost::asio::awaitable<std::optional<T>> receive(CancelContext& ctx) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    // Moving the expiry into the past both cancels a pending wait and completes one that has
    // not started yet, so a wake-up is never lost between the check and the wait.
    auto wake = [timer, ex] {
      asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
    };
    auto registration = ctx.onCancel(wake);
    for (bool waited = false;; waited = true) {
      if (waited) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          std::lock_guard lock(mu_);
          wake_ = nullptr;
          co_return std::nullopt;
        }
      }
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          wake_ = nullptr;
          co_return item;
        }
        if (ctx.cancelled()) {
          wake_ = nullptr;
          co_return std::nullopt;
        }
        timer->expires_at(asio::steady_timer::time_point::max());
        wake_ = wake;
      }
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::function<void()> wake_;  // set while the consumer waits
};

}  // namespace feed
