// The hub writer: one websocket to the hub, an acknowledged handshake, then every envelope of
// the queue written in a "pub" frame, reconnecting with back-off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "publish/envelope.h"
#include "util/cancel.h"
#include "util/result.h"
#include "writers/envelope_queue.h"

namespace feed {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "Authorization: Bearer <key>", or nothing when the key is empty.
HeaderList apiKeyHeader(std::string_view apiKey);

// The headers that identify this service to the hub on every connection.
HeaderList connectHeaders(std::string_view apiKey, std::string_view serviceName,
                          std::string_view connectionId);

// One connection from dial to end; it always ends with an error (when ctx is cancelled too:
// then nobody logs it). currentCid is the hub's connection id, kept across connections.
boost::asio::awaitable<Status> norvaneConnect(CancelPtr ctx, const Config& cfg,
                                              EnvelopeQueue& queue, std::string& currentCid);

// Runs until ctx is cancelled.
boost::asio::awaitable<void> runNorvaneWriter(CancelPtr ctx, const Config& cfg,
                                              EnvelopeQueue& queue);

}  // namespace feed
