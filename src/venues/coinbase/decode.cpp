// Decoding of Coinbase feed messages with the simdjson On-Demand reader.
#include "venues/coinbase/decode.h"

#include "json/read.h"
#include "util/clock.h"
#include "util/rfc3339.h"
#include "venues/rows.h"

namespace feed {

// Clearing the vectors keeps their capacity, so one CbMessage reused for message after message
// seldom allocates for its rows.
void CbMessage::clear() {
  type = productId = time = message = price = size = side = volume24h = {};
  tradeId = 0;
  bids.clear();
  asks.clear();
  changes.clear();
}

bool decodeCbMessage(json::Reader& reader, std::string& text, CbMessage& m) {
  using json::Got;
  // Comes before anything can fail: a member absent from this message, or an early return, must
  // not leave views into the previous text.
  m.clear();
  json::od::document doc;
  if (reader.open(text, doc)) return false;
  json::od::object obj;
  if (json::rootObject(doc, obj) != Got::ok) return false;
  // Kept apart from g so that a later, well-typed repeat of the same member cannot undo an earlier
  // wrong type.
  bool wrong = false;
  Got g = json::forEachMember(obj, [&](std::string_view key, json::od::value v) {
    Got r = Got::ok;
    if (key == "type")
      r = json::text(v, m.type);
    else if (key == "product_id")
      r = json::text(v, m.productId);
    else if (key == "time")
      r = json::text(v, m.time);
    else if (key == "message")
      r = json::text(v, m.message);
    else if (key == "price")
      r = json::text(v, m.price);
    else if (key == "size")
      r = json::text(v, m.size);
    else if (key == "side")
      r = json::text(v, m.side);
    else if (key == "volume_24h")
      r = json::text(v, m.volume24h);
    else if (key == "trade_id")
      r = json::integer(v, m.tradeId);
    else if (key == "bids")
      r = venue_decode::rows(v, m.bids);
    else if (key == "asks")
      r = venue_decode::rows(v, m.asks);
    else if (key == "changes")
      r = venue_decode::rows(v, m.changes);
    else if (json::skip(v))
      r = Got::malformed;
    if (r == Got::wrongType) wrong = true;
    return r;
  });
  // On false, m may already hold the members read before the failure, so callers must not use it.
  return g == Got::ok && json::finish(doc) == Got::ok && !wrong;
}

std::int64_t parseTime(std::string_view s) {
  if (!s.empty()) {
    if (auto ns = parseRfc3339(s)) return *ns;
  }
  // Reached for empty and unparsable texts alike. The clock is read at this call, and the caller
  // cannot tell the substitute from a venue time.
  return wallNanos();
}

}  // namespace feed
