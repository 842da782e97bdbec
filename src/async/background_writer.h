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
#include "util/writer_thread.h"

namespace feed {

// Writes texts to one descriptor through a WriterThread, one at a time, and hands each outcome
// back to the task that waits for it on the event loop. A blocked write holds up only the
// writer thread.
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
  std::shared_ptr<Shared> shared_;  // shared with the writer thread's callback
  std::unique_ptr<WriterThread> writer_;
};

}  // namespace feed
