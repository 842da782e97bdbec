// Dry-run output: every envelope from the queue printed as indented JSON, one write each, so
// the pipeline can be watched without a hub.
#pragma once

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "envelope.h"
#include "util/cancel.h"
#include "util/result.h"

namespace feed {

template <class T>
class BoundedQueue;

// Prints envelopes to one file descriptor. A failed write is kept: every later envelope then
// reports that same error and nothing more is written. Errors go to errFd as one line each,
// "feed: dry_run encode error: <error>", without the logger's time prefix.
class DryPrinter {
 public:
  explicit DryPrinter(int fd = STDOUT_FILENO, int errFd = STDERR_FILENO) : fd_(fd), errFd_(errFd) {}

  void print(const Envelope& env);

 private:
  void report(const Error& e);

  int fd_;
  int errFd_;
  std::optional<Error> writeError_;
  std::string compact_;  // reused between envelopes
  std::string text_;
};

// Runs until ctx is cancelled. Envelopes still queued then are not printed.
boost::asio::awaitable<void> runDryWriter(CancelContext& ctx, BoundedQueue<EnvelopePtr>& queue,
                                          int fd = STDOUT_FILENO, int errFd = STDERR_FILENO);

}  // namespace feed
