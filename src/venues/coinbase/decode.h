// Coinbase Exchange feed messages as the connector reads them: pure decoding, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "book/book.h"

namespace feed {

namespace json {
class Reader;
}

// One feed message. Views point into the message's text or the parser's buffers: they die with
// the text, or at the next parse.
//   {"type":"l2update","product_id":"BTC-USD","changes":[["buy","65000.5","0.25"]],"time":"..."}
//   {"type":"match","trade_id":12345,"product_id":"BTC-USD","size":"0.01","price":"65000.5",
//    "side":"sell","time":"2021-04-17T16:43:37.123456Z"}
struct CbMessage {
  std::string_view type, productId, time, message, price, size, side, volume24h;
  std::int64_t tradeId = 0;
  std::vector<TextRow> bids, asks, changes;

  void clear();
};

// False when the message is not a well-formed JSON object or a listed member has the wrong
// type: the message is then ignored as a whole. Members it does not list are only checked for
// well-formedness, never converted. A repeated member takes its last value. The text may be
// padded in place.
bool decodeCbMessage(json::Reader& reader, std::string& text, CbMessage& m);

// A trade's time stamp: RFC 3339 to Unix nanoseconds, or the receipt time when s is empty or
// does not parse.
std::int64_t parseTime(std::string_view s);

}  // namespace feed
