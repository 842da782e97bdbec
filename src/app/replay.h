// Replay: a recording played through the service's own venues (their handlers and books), its
// aggregator and its writer, with the service's clock set to each record's receive time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "aggregate/aggregator.h"
#include "connectors/connector.h"
#include "util/cancel.h"
#include "util/result.h"

namespace feed {

class EnvelopeQueue;

struct ReplayOptions {
  std::vector<std::string> files;  // record::recordingFiles() of the command line's paths
  double speed = 0;                // 0: as fast as it goes; X: X times the recorded pace
};

// Hands every record to its venue (records of venues not configured are skipped) and runs the
// aggregator's passes where its timers would have fired live, in replay time. Waits for the
// writer whenever the envelope queue is half full, so that no envelope is dropped. Returns at
// the end of the recording, once the queue is empty, or when ctx is cancelled.
boost::asio::awaitable<Status> replayRecording(CancelContext& ctx, const ReplayOptions& opts,
                                               const std::vector<Connector*>& venues,
                                               Aggregator& agg, EnvelopeQueue& envCh);

}  // namespace feed
