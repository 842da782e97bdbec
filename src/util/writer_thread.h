// Writes to a descriptor that may block for as long as its reader pleases (standard error or
// standard output into a pipe nobody drains, a journal that stalls, a terminal stopped with
// Ctrl-S) from a helper thread of its own, so that whoever hands it text never waits. The logger
// and the dry-run writer both write through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace feed {

// The whole of data in as many write(2) calls as fd needs, waiting as writeAll does; 0 once it
// is written, else the errno of the write that failed. For callers that word the error
// themselves.
int writeFully(int fd, std::string_view data);

// The whole of data in as many write(2) calls as fd needs (one when it takes it whole). On an
// inherited non-blocking descriptor EAGAIN means "blocked", and it waits with poll(2) for room:
// call it only where waiting is allowed (a helper thread, or before the loop runs). Errors read
// "write /dev/stdout: broken pipe" (or "write fd N: ..."); a reader that has gone (EPIPE) has
// ErrorKind::peerGone.
Status writeAll(int fd, std::string_view data);

// Text queued in order and written by one helper thread (started by the helper-thread rule, so
// it never takes SIGINT or SIGTERM). The descriptor's flags stay as they are: making it
// non-blocking would change them for every process that shares it. The thread is never joined:
// one still stuck in write(2) when the process exits is left behind.
class WriterThread {
 public:
  // Called on the writer thread after each batch it wrote (or failed to), with the outcome and
  // the batch.
  using Done = std::function<void(const Status& outcome, std::string_view batch)>;

  // limit: the most text that may wait; submit() refuses what would pass it.
  WriterThread(int fd, std::size_t limit, Done done = {});
  ~WriterThread();  // the thread ends once the text it holds is written
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Queues text behind what waits and returns at once; false (nothing queued) when the text
  // would pass the limit.
  bool submit(std::string_view text);

  // Nothing waits and nothing is being written.
  bool idle() const;
  // Waits up to limit for idle(); false when some text still waits.
  bool waitIdle(std::chrono::milliseconds limit) const;

  // For tests: later batches go to fd.
  void setDescriptor(int fd);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // shared with the thread, which may outlive this object
};

}  // namespace feed
