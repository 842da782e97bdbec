// Writes to a descriptor that may block for as long as its reader pleases (standard output into
// a pipe nobody drains, a terminal stopped with Ctrl-S) without holding up the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancel.h"
#include "util/result.h"

namespace feed {

// The whole of data in as many write(2) calls as fd needs (one when it takes it whole), waiting
// on an inherited non-blocking descriptor. Errors read "write /dev/stdout: broken pipe" (or
// "write fd N: ..." for another descriptor).
Status writeAll(int fd, std::string_view data);

// Writes texts to one descriptor from a thread of its own, one at a time. A blocked write holds
// up only that thread, and the descriptor's flags stay as they are: making it non-blocking would
// change them for every process that shares it (the shell's terminal, a 2>&1 standard error).
// The thread is never joined: one still stuck in write(2) when the process exits is left behind.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(int fd);
  ~BackgroundWriter();  // the thread ends once the text in hand, if any, is written
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Writes text and returns the outcome; nullopt when ctx is cancelled first, the text then
  // still being written (finish() waits for it; write() must not be called again).
  boost::asio::awaitable<std::optional<Status>> write(CancelContext& ctx, std::string text);

  // Waits up to limit for the text in hand to be written; false when it still is not.
  boost::asio::awaitable<bool> finish(std::chrono::milliseconds limit);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace feed
