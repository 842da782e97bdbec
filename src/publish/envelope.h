// The envelope: the hub's message record, as the service builds it and as hub messages decode
// into it. Its JSON forms live in envelope_encode.h (what the service sends) and hub_message.h
// (what the hub sends back).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/counters.h"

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

  // Not on the wire. A trade's: when the venue message that carried it was read, and the
  // histogram that counts the time from then to the write that sends it (nullptr: none).
  MonoTime readAt{};
  LatencyHistogram* readToWrite = nullptr;
};

// Envelopes are immutable once queued; the writer that takes one shares it with nobody.
using EnvelopePtr = std::shared_ptr<const Envelope>;

}  // namespace feed
