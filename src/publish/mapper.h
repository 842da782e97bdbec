// Envelope builders: payload records from market data, wrapped in new envelopes. Pure apart
// from the identifier counter, so any task may call them at the same time.
#pragma once

#include <cstdint>
#include <string_view>

#include "book/types.h"
#include "config/config.h"
#include "publish/envelope_encode.h"

namespace feed {

// The common constructor: encodes the payload, then draws an identifier. nullptr when the
// payload cannot be encoded (a NaN or infinite number); no identifier is used up then.
EnvelopePtr newEnv(const Config& cfg, std::string_view type, std::string_view symbol,
                   std::string_view topicSuffix, std::int64_t tsNanos, const TickerPayload& p);
EnvelopePtr newEnv(const Config& cfg, std::string_view type, std::string_view symbol,
                   std::string_view topicSuffix, std::int64_t tsNanos, const TradePayload& p);
EnvelopePtr newEnv(const Config& cfg, std::string_view type, std::string_view symbol,
                   std::string_view topicSuffix, std::int64_t tsNanos, const SnapshotPayload& p);
EnvelopePtr newEnv(const Config& cfg, std::string_view type, std::string_view symbol,
                   std::string_view topicSuffix, std::int64_t tsNanos,
                   const SnapshotViewPayload& p);

// Stamped with the current wall-clock time.
EnvelopePtr tickerEnv(const Config& cfg, std::string_view symbol, double price, double bid,
                      double ask, double lastSize, std::string_view side, double volume24h);

// Stamped with the trade's own time; durable with the configured ttl when trades are durable.
// readAt and readToWrite go into the envelope's fields of those names.
EnvelopePtr tradeEnv(const Config& cfg, const Trade& t, MonoTime readAt = {},
                     LatencyHistogram* readToWrite = nullptr);

// Bids then asks, best first. nullptr for a view with no levels at all.
EnvelopePtr snapshotEnv(const Config& cfg, std::string_view symbol, const BookView& view);

}  // namespace feed
