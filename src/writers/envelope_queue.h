// The envelopes on their way from the aggregator to the writer: bounded, dropping what does not
// fit, so that a slow writer never holds back a venue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <optional>

#include "publish/envelope.h"

namespace feed {

// The envelopes themselves wait in a deque; a channel of one token wakes the receiver. A channel
// holding the envelopes would hand one straight to a waiting receiver, and a receive cancelled
// in that instant (its task group ending) would take the envelope with it: here a cancelled
// receive can lose only a token, never an envelope.
class EnvelopeQueue {
 public:
  EnvelopeQueue(const boost::asio::any_io_executor& ex, std::size_t capacity);
  EnvelopeQueue(const EnvelopeQueue&) = delete;
  EnvelopeQueue& operator=(const EnvelopeQueue&) = delete;

  // Never waits. False: the queue is full (or closed) and env is dropped.
  bool tryPush(EnvelopePtr env);
  std::optional<EnvelopePtr> tryPop();

  // The next envelope, waiting for one; nullopt once the queue is closed, or when the wait is
  // cancelled (the task group it runs in ends), which takes nothing.
  boost::asio::awaitable<std::optional<EnvelopePtr>> receive();

  // Ends every wait, now and later; nothing more is queued or handed out.
  void close();

  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> wake_;
  std::deque<EnvelopePtr> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace feed
