// Envelope JSON as the service sends it: the payloads, the envelope and the pub frame that
// carries it to the hub, compact and in wire order (member order and omission rules are part
// of the wire format). This is the publishing path: every book change passes through here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "book/types.h"
#include "publish/envelope.h"
#include "util/result.h"

namespace feed {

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

}  // namespace feed
