// Binance USD-M futures messages as the connector reads them: combined-stream events, REST depth
// snapshots and the wait after a refused snapshot request. Pure: no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "book/book.h"
#include "util/result.h"

namespace feed {

namespace json {
class Reader;
}

// The body of "aggTrade" and "24hrTicker":
//   {"e":"aggTrade","E":1,"s":"BTCUSDT","a":7,"p":"65000.5","q":"0.01","T":1,"m":true}
//   {"e":"24hrTicker","E":1,"s":"BTCUSDT","v":"12345.6", ...}
struct BinEvent {
  std::int64_t aggId = 0;
  std::string_view price, qty, volume;
  std::int64_t tradeTime = 0;  // milliseconds
  bool buyerMaker = false;
};

// One combined-stream message: {"stream":"btcusdt@aggTrade","data":{...}}. Views die at the
// next message.
struct BinMessage {
  bool hasData = false;  // the last "data" is an object
  bool hasEvent = false, hasSymbol = false;
  // The head is read as a map from name to raw text, so only the last "e" and "s" count.
  bool eventWrong = false, symbolWrong = false;
  std::string_view event, symbol;
  BinEvent ev;
  bool evWrong = false;
  // {"e":"depthUpdate","E":1,"T":1,"s":"BTCUSDT","U":157,"u":160,"pu":149,
  //  "b":[["65000.5","0.25"]],"a":[["65001","0"]]}
  std::int64_t firstId = 0, finalId = 0, prevId = 0;
  std::vector<TextRow> bids, asks;
  bool diffWrong = false;

  void clear();
  bool headOk() const { return hasData && hasEvent && hasSymbol && !eventWrong && !symbolWrong; }
};

// False when the text is not well-formed JSON or not an object; m then means nothing. The text
// may be padded in place.
//
// Member names match exactly: "U" and "u" are different members. Each message is read once:
// the head ("e", "s") and the members of both event records are taken in the same pass, each
// record remembering whether a member it names had the wrong type, so that a member only the
// other record names never costs the message. A repeated member takes its last value, a
// repeated "data" its last object; a wrong type in an event record sticks, as a decoder that
// notes the first type error and reads on would have it.
bool decodeBinMessage(json::Reader& reader, std::string& text, BinMessage& m);

// The REST depth snapshot: {"lastUpdateId":1027024,"E":1,"T":1,"bids":[["4.0","431"]],"asks":[]}
struct BinanceSnapshot {
  std::int64_t lastUpdateId = 0;
  OwnedRows bids, asks;
};

// Decodes the first JSON value of a snapshot body (the buffer may be padded in place); nothing
// after that value is read. Errors name what was wrong, for the "decode: " line.
Result<BinanceSnapshot> decodeBinanceSnapshot(std::string& body);

// How long to wait before asking for a snapshot again after a failed request: 1 s, or the
// venue's Retry-After (seconds) when it rate-limits us (429) or bans us (418) for longer.
std::chrono::milliseconds snapshotRetryDelay(int httpStatus, std::string_view retryAfter);

}  // namespace feed
