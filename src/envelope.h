// The envelope: the hub's message record, its payloads and the pub frame, with their JSON
// forms (member order and omission rules are part of the wire format), and the decoding of
// messages the hub sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types.h"
#include "util/result.h"

namespace feed {

inline constexpr std::string_view kProtocolVersion = "1.1";

struct RoutingMeta {
  std::string shardKey;            // "shard_key", omitted when empty
  std::optional<bool> replayable;  // "replayable", omitted when absent; false is written
};

struct AckMeta {
  std::string forId;   // "for_id", always written
  std::string status;  // "status", always written
  std::string reason;  // "reason", omitted when empty
};

struct ReplayMeta {
  std::string replayId;         // "replay_id"
  std::int64_t originalTs = 0;  // "original_ts"
};

// Members in wire order. The service fills id, type, version, ts, source, topic, payload and,
// on durable trades, durable and ttl; the rest belong to the hub's side of the format.
struct Envelope {
  std::string id;
  std::string type;
  std::string version;
  std::int64_t ts = 0;   // nanoseconds since the Unix epoch
  std::int64_t seq = 0;  // omitted when zero
  std::string source;    // written even when empty
  std::string topic;
  bool durable = false;                               // omitted when false
  std::int64_t ttl = 0;                               // omitted when zero
  std::map<std::string, std::string> persistentMeta;  // values are JSON text; omitted when empty
  std::optional<RoutingMeta> routing;
  std::string payload;  // JSON text, inserted unquoted; empty is written as null
  std::optional<AckMeta> ack;
  std::map<std::string, std::string> explorerMeta;  // omitted when empty
  bool replayed = false;                            // omitted when false
  std::optional<ReplayMeta> replayMeta;
};

// Envelopes are immutable once queued; the writer that takes one shares it with nobody.
using EnvelopePtr = std::shared_ptr<const Envelope>;

struct TickerPayload {
  std::string_view symbol;
  double price = 0;
  double bestBid = 0;
  double bestAsk = 0;
  double lastSize = 0;
  std::string_view side;
  double volume24h = 0;
};

struct TradePayload {
  std::string_view symbol;
  double price = 0;
  double size = 0;
  std::string_view tradeId;  // venue name, ":", the venue's trade identifier
};

struct BookLevel {
  double price = 0;
  double size = 0;
  std::string_view side;  // "bid" or "ask"
};

struct SnapshotPayload {
  std::string_view symbol;
  std::vector<BookLevel> book;  // bids first, then asks
};

// A snapshot written straight from a book view: the same JSON as a SnapshotPayload whose
// book lists the bids as "bid" levels, then the asks as "ask" levels, without building that
// list first.
struct SnapshotViewPayload {
  std::string_view symbol;
  std::span<const Level> bids;
  std::span<const Level> asks;
};

// Payload encoders append compact JSON to out; they fail on a non-finite number, leaving out
// in an unspecified state.
Status encodePayload(const TickerPayload& p, std::string& out);
Status encodePayload(const TradePayload& p, std::string& out);
Status encodePayload(const SnapshotPayload& p, std::string& out);
Status encodePayload(const SnapshotViewPayload& p, std::string& out);

// Compact JSON of the envelope, appended to out.
Status encodeEnvelope(const Envelope& env, std::string& out);

// The frame that carries one envelope to the hub: {"cmd":"pub","body":{...}}.
struct PubFrame {
  std::string_view cmd = "pub";
  const Envelope* body = nullptr;  // null writes "body":null
};
Status encodePubFrame(const PubFrame& frame, std::string& out);
inline Status encodePubFrame(const Envelope& env, std::string& out) {
  return encodePubFrame(PubFrame{"pub", &env}, out);
}

// A hub message decoded into an envelope. Member names match exactly or else without regard
// to case; unknown members are ignored; null leaves a member empty; a repeated member takes its
// last value. A member of the wrong JSON type sets error but the other members are still
// decoded, so env.type names what the hub meant even then. Text that is not JSON leaves env
// empty. env.payload holds the "payload" member's text exactly as received.
struct DecodedEnvelope {
  Envelope env;
  std::optional<Error> error;
};
DecodedEnvelope decodeEnvelope(std::string_view json);

}  // namespace feed
