// Envelope builders: see mapper.h.
#include "publish/mapper.h"

#include <utility>

#include "publish/envelope_id.h"
#include "util/clock.h"

namespace feed {
namespace {

// Turns market data into envelopes ready to publish. The builders pick a payload record, a topic
// suffix and a size estimate and hand them to build, which encodes the payload first and fills an
// envelope only if that worked. tickerEnv and snapshotEnv go through a newEnv overload with the
// wall clock, while tradeEnv calls build directly because it goes on to set more fields.
constexpr std::string_view kTopicPrefix = "market.feed.";

// Room for one snapshot level: {"price":…,"size":…,"side":"bid"}, with numbers of up to 24
// characters each.
constexpr std::size_t kLevelReserve = 40 + 2 * 24;

// The result is still mutable, so a caller can add fields before it goes out as an EnvelopePtr.
// payloadReserve only sizes the first allocation: too low a value costs a regrowth, not a wrong
// payload.
template <class Payload>
std::shared_ptr<Envelope> build(const Config& cfg, std::string_view type, std::string_view symbol,
                                std::string_view topicSuffix, std::int64_t tsNanos,
                                const Payload& p, std::size_t payloadReserve) {
  std::string payload;
  payload.reserve(payloadReserve);
  if (!encodePayload(p, payload)) return nullptr;

  auto env = std::make_shared<Envelope>();
  env->id = newEnvelopeId();
  env->type = type;
  env->version = kProtocolVersion;
  env->ts = tsNanos;
  env->source = cfg.name;
  // Symbol BTC-USD with suffix trade gives market.feed.BTC-USD.trade: 12 + 7 + 1 + 5 = 25
  // characters in one allocation.
  env->topic.reserve(kTopicPrefix.size() + symbol.size() + 1 + topicSuffix.size());
  env->topic.append(kTopicPrefix).append(symbol).append(".").append(topicSuffix);
  env->payload = std::move(payload);
  return env;
}

}  // namespace

EnvelopePtr newEnv(const Config& cfg, std::string_view type, std::string_view symbol,
                   std::string_view topicSuffix, std::int64_t tsNanos, const TickerPayload& p) {
  return build(cfg, type, symbol, topicSuffix, tsNanos, p, 160 + p.symbol.size() + p.side.size());
}

EnvelopePtr newEnv(const Config& cfg, std::string_view type, std::string_view symbol,
                   std::string_view topicSuffix, std::int64_t tsNanos, const TradePayload& p) {
  return build(cfg, type, symbol, topicSuffix, tsNanos, p,
               100 + p.symbol.size() + p.tradeId.size());
}

EnvelopePtr newEnv(const Config& cfg, std::string_view type, std::string_view symbol,
                   std::string_view topicSuffix, std::int64_t tsNanos, const SnapshotPayload& p) {
  return build(cfg, type, symbol, topicSuffix, tsNanos, p,
               32 + p.symbol.size() + p.book.size() * kLevelReserve);
}

EnvelopePtr newEnv(const Config& cfg, std::string_view type, std::string_view symbol,
                   std::string_view topicSuffix, std::int64_t tsNanos,
                   const SnapshotViewPayload& p) {
  return build(cfg, type, symbol, topicSuffix, tsNanos, p,
               32 + p.symbol.size() + (p.bids.size() + p.asks.size()) * kLevelReserve);
}

EnvelopePtr tickerEnv(const Config& cfg, std::string_view symbol, double price, double bid,
                      double ask, double lastSize, std::string_view side, double volume24h) {
  // Filled by position: the doubles in a row could be swapped without a compile error.
  TickerPayload p{symbol, price, bid, ask, lastSize, side, volume24h};
  return newEnv(cfg, "ticker", symbol, "ticker", wallNanos(), p);
}

EnvelopePtr tradeEnv(const Config& cfg, const Trade& t, MonoTime readAt,
                     LatencyHistogram* readToWrite) {
  // The venue goes in front, so equal ids from two venues stay apart: venue x and id 42 give x:42.
  std::string tradeId;
  tradeId.reserve(t.venue.size() + 1 + t.id.size());
  tradeId.append(t.venue).append(":").append(t.id);
  TradePayload p{t.symbol, t.price, t.size, tradeId};
  auto env =
      build(cfg, "trade", t.symbol, "trade", t.ts, p, 100 + t.symbol.size() + tradeId.size());
  // The lines below write through env, so a failed encoding has to leave here.
  if (!env) return env;
  if (cfg.tradeDurable) {
    env->durable = true;
    env->ttl = cfg.tradeTtl;
  }
  env->readAt = readAt;
  env->readToWrite = readToWrite;
  return env;
}

EnvelopePtr snapshotEnv(const Config& cfg, std::string_view symbol, const BookView& view) {
  // A book with one side still goes out. Callers cannot tell this nullptr from a failed encoding.
  if (view.bids.empty() && view.asks.empty()) return nullptr;
  SnapshotViewPayload p{symbol, view.bids, view.asks};
  return newEnv(cfg, "snapshot", symbol, "snapshot", wallNanos(), p);
}

}  // namespace feed
