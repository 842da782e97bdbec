// Dry-run output: every envelope from the queue printed as indented JSON, so the pipeline can be
// watched without a hub. The envelopes waiting together go out in one write.
#pragma once

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "publish/envelope.h"
#include "util/cancel.h"
#include "util/result.h"

namespace feed {

class EnvelopeQueue;

// The most envelopes, and the bytes after which no more are added, in one write. Each write is a
// hand-over to the writer thread and a wake-up of the loop when it is done, so the envelopes
// queued behind the one waited for (a publication's snapshot and ticker, a fallback tick's every
// symbol) go with it; a blocked write holds no more than this out of the queue.
inline constexpr std::size_t kDryBatchEnvelopes = 64;
inline constexpr std::size_t kDryBatchBytes = 256u << 10;

// Turns envelopes into the text printed for them and keeps the printing's error state. A failed
// write is kept: every later envelope then reports that same error and nothing more is written.
// Errors go through the logger (which never blocks the loop) as one line each,
// "feed: dry_run encode error: <error>", without the time prefix.
class DryPrinter {
 public:
  // The indented JSON of env and its line break, valid until the next call; empty when nothing
  // is to be written (env cannot be encoded, or an earlier write failed), which is reported.
  std::string_view text(const Envelope& env);

  // The outcome of writing the latest text: a failure is reported and kept.
  void written(const Status& st);

 private:
  void report(const Error& e);

  std::optional<Error> writeError_;
  std::string compact_;  // reused between envelopes
  std::string text_;
};

// Runs until ctx is cancelled, which closes the queue: envelopes still queued are not printed. The
// writes happen off the event loop: while fd does not take them, the queue is not drained (it fills
// and drops new envelopes, as with a slow hub) and every other task runs on. Standard output is
// the product of a dry run: when its reader goes away (EPIPE) the error is reported once and the
// writer returns it (ErrorKind::peerGone), as a pipeline stage stops; other write errors are
// reported with every envelope and printing stops, the service runs on.
boost::asio::awaitable<Status> runDryWriter(CancelContext& ctx, EnvelopeQueue& queue,
                                            int fd = STDOUT_FILENO);

}  // namespace feed
