// The running service: the tasks started once the configuration is loaded and the signals are
// armed (strategy, venues, aggregator, writer).
//
// Concurrency contract: every task of the service (venue connections and their readers, the
// aggregator, the writer, the signal task) runs on the one io_context thread. Books,
// synchronisers, the aggregator, the queues and the cancellation tree are owned by that thread:
// nothing in src/ is thread-safe and nothing needs to be, so no operation takes a lock. Another
// thread (a test, say) reaches them only by posting to the io_context. The only other threads
// of the process run calls that block by nature (standard output's writer, name lookups): each
// shares one hand-over record with its waiting task, under that record's mutex, and wakes the
// task by a post. The logger's writer takes lines that standard error cannot take at once (see
// util/log.h), and the recorder's writer the venue input to record (record/recorder.h); neither
// hands anything back. Should one core ever be too few, the way is a venue per
// io_context thread handing immutable book views to the aggregator over a concurrent channel, never
// a lock per book.
#pragma once

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "app/replay.h"
#include "config/config.h"
#include "connectors/registry.h"
#include "util/cancel.h"
#include "util/result.h"

namespace feed {

using VenueFactory =
    std::function<Result<std::unique_ptr<Connector>>(const Config&, const VenueConfig&)>;

struct ServiceOptions {
  VenueFactory makeVenue = newVenue;  // tests substitute fake connectors
  int dryFd = STDOUT_FILENO;          // where the dry-run writer prints
  // Set: the venues play this recording instead of connecting, and the service stops at its
  // end (recording is then off).
  std::optional<ReplayOptions> replay;
};

// Builds the service's parts from cfg, starts their tasks and runs the writer until root is
// cancelled. An error means the service could not be built (the entry logs it as a
// configuration error and exits with status 1). cfg must outlive the executor's tasks.
boost::asio::awaitable<Status> runService(const Config& cfg, CancelPtr root);
boost::asio::awaitable<Status> runService(const Config& cfg, CancelPtr root, ServiceOptions opts);

}  // namespace feed
