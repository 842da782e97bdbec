// Decoding of Binance combined-stream messages and REST depth snapshots with the simdjson
// On-Demand reader.
#include "venues/binance/decode.h"

#include <algorithm>
#include <charconv>

#include "config/timing.h"
#include "json/read.h"
#include "venues/rows.h"

namespace feed {

using json::Got;

// The row vectors are cleared rather than replaced, so a reused message keeps their storage.
void BinMessage::clear() {
  hasData = hasEvent = hasSymbol = eventWrong = symbolWrong = evWrong = diffWrong = false;
  event = symbol = {};
  ev = BinEvent{};
  firstId = finalId = prevId = 0;
  bids.clear();
  asks.clear();
}

namespace {

// Only ever sets the flag: a later value of the right type does not undo an earlier wrong one.
void note(Got g, bool& wrong) {
  if (g == Got::wrongType) wrong = true;
}

// "a" is the aggregate trade ID of a trade and the ask rows of a depth diff: whichever JSON
// type it has is the wrong one for the other record.
Got decodeA(json::od::value v, BinMessage& m) {
  json::od::json_type type;
  if (v.type().get(type)) return Got::malformed;
  if (type == json::od::json_type::null) {
    // A null "a" fits both records, so neither flag is set; the rows of an earlier "a" are
    // dropped.
    m.asks.clear();
    bool isNull = false;
    return v.is_null().get(isNull) || !isNull ? Got::malformed : Got::ok;
  }
  if (type == json::od::json_type::array) {
    // An array rules out a trade but not a diff: "a":[["65001","0"]] sets evWrong and leaves
    // diffWrong alone. A number such as "a":7 does the opposite below.
    m.evWrong = true;
    Got g = venue_decode::rows(v, m.asks);
    note(g, m.diffWrong);
    return g;
  }
  m.diffWrong = true;
  Got g = json::integer(v, m.ev.aggId);
  note(g, m.evWrong);
  return g;
}

// Clears first, so when "data" is repeated nothing of the earlier object, flags included, mixes
// with the later one.
Got decodeData(json::od::object data, BinMessage& m) {
  m.clear();
  m.hasData = true;
  return json::forEachMember(data, [&](std::string_view key, json::od::value& v) {
    Got g = Got::ok;
    if (key == "e") {
      m.hasEvent = true;
      // Emptied before the read, so a repeated "e" that stores no text cannot leave the earlier
      // name standing.
      m.event = {};
      g = json::text(v, m.event);
      // Assigned rather than passed to note(): the last "e" alone decides, and a good one lifts
      // the mark of a wrong one before it.
      m.eventWrong = g == Got::wrongType;
    } else if (key == "s") {
      m.hasSymbol = true;
      m.symbol = {};
      g = json::text(v, m.symbol);
      m.symbolWrong = g == Got::wrongType;
    } else if (key == "a") {
      g = decodeA(v, m);
    } else if (key == "p") {
      note(g = json::text(v, m.ev.price), m.evWrong);
    } else if (key == "q") {
      note(g = json::text(v, m.ev.qty), m.evWrong);
    } else if (key == "v") {
      note(g = json::text(v, m.ev.volume), m.evWrong);
    } else if (key == "T") {
      note(g = json::integer(v, m.ev.tradeTime), m.evWrong);
    } else if (key == "m") {
      note(g = json::boolean(v, m.ev.buyerMaker), m.evWrong);
    } else if (key == "U") {
      note(g = json::integer(v, m.firstId), m.diffWrong);
    } else if (key == "u") {
      note(g = json::integer(v, m.finalId), m.diffWrong);
    } else if (key == "pu") {
      note(g = json::integer(v, m.prevId), m.diffWrong);
    } else if (key == "b") {
      note(g = venue_decode::rows(v, m.bids), m.diffWrong);
    } else if (json::skip(v)) {
      g = Got::malformed;
    }
    return g;
  });
}

}  // namespace

// True does not mean the message is usable: a frame without "data" decodes with hasData false, and
// the caller has to check headOk() and the flag of the record it wants.
bool decodeBinMessage(json::Reader& reader, std::string& text, BinMessage& m) {
  m.clear();
  json::od::document doc;
  if (reader.open(text, doc)) return false;
  json::od::object frame;
  if (json::rootObject(doc, frame) != Got::ok) return false;
  Got g = json::forEachMember(frame, [&](std::string_view key, json::od::value v) {
    if (key != "data") return json::skip(v) ? Got::malformed : Got::ok;
    json::od::object data;
    if (v.get_object().get(data)) {
      m.clear();  // a later "data" that is no object hides an earlier one
      return json::skip(v) ? Got::malformed : Got::ok;
    }
    return decodeData(data, m);
  });
  return g == Got::ok && json::finish(doc) == Got::ok;
}

// Only the first JSON value of the body is read; whatever follows it is not looked at.
Result<BinanceSnapshot> decodeBinanceSnapshot(std::string& body) {
  json::Reader reader;
  // Must come before the view below is taken: reserve may move the buffer and would leave that
  // view dangling.
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  std::string_view first(body.data(), json::firstValueEnd(body));
  json::od::document doc;
  if (auto err = reader.open(first, body.capacity(), doc))
    return Error{simdjson::error_message(err)};
  json::od::object obj;
  if (Got g = json::rootObject(doc, obj); g != Got::ok) {
    return Error{g == Got::wrongType ? "not a JSON object" : "malformed JSON"};
  }
  BinanceSnapshot snap;
  std::vector<TextRow> bids, asks;
  std::string wrong;
  Got g = json::forEachMember(obj, [&](std::string_view key, json::od::value v) {
    Got r = Got::ok;
    if (key == "lastUpdateId")
      r = json::integer(v, snap.lastUpdateId);
    else if (key == "bids")
      r = venue_decode::rows(v, bids);
    else if (key == "asks")
      r = venue_decode::rows(v, asks);
    else if (json::skip(v))
      r = Got::malformed;
    // Keeps the first offender only: if "bids" and then "asks" have wrong types, the error names
    // "bids".
    if (r == Got::wrongType && wrong.empty()) wrong = key;
    return r;
  });
  // Tested before the wrong types, so a body with both faults is reported as malformed.
  if (g != Got::ok || json::finish(doc) != Got::ok) return Error{"malformed JSON"};
  if (!wrong.empty()) return Error{"member " + wrong + " has the wrong type"};
  // The row views end with the local reader, so the result takes rows of its own.
  snap.bids = OwnedRows(bids);
  snap.asks = OwnedRows(asks);
  return snap;
}

std::chrono::milliseconds snapshotRetryDelay(int httpStatus, std::string_view retryAfter) {
  std::chrono::milliseconds wait = kTiming.snapshotRetry;
  if (httpStatus != 429 && httpStatus != 418) return wait;
  std::int64_t seconds = 0;
  auto [end, ec] =
      std::from_chars(retryAfter.data(), retryAfter.data() + retryAfter.size(), seconds);
  // The whole header must be a number: "120" passes, while an empty value, "12s", an HTTP date or
  // a number too big for 64 bits falls back to the default wait.
  if (ec != std::errc() || end != retryAfter.data() + retryAfter.size()) return wait;
  // Bans last days at most; a larger value is a broken header, not a reason to stop for years.
  constexpr std::int64_t kMaxSeconds = 3 * 24 * 3600;
  // Capped before the conversion to milliseconds, which a huge count would overflow: 1000000
  // becomes 259200.
  seconds = std::min(seconds, kMaxSeconds);
  // The default is also the floor, so "0" or a negative number cannot cause an immediate retry.
  return std::max<std::chrono::milliseconds>(wait, std::chrono::seconds(seconds));
}

}  // namespace feed
