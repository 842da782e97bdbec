// Venue message texts: see venue_frames.h. Member order and spelling follow the venues' own.
#include "venue_frames.h"

#include <ctime>

namespace feedload {

namespace {

void appendInt(std::string& out, std::int64_t v) { out += std::to_string(v); }

// Price and size go out as quoted strings, price first: 6500001 ticks and 12345 lots become
// ["65000.01","12.345"]. A size of 0 is written as "0.000", which is how a removed level reaches
// the reader.
void appendRow(std::string& out, std::int64_t price, std::int64_t size) {
  out += "[\"";
  appendPrice(out, price);
  out += "\",\"";
  appendSize(out, size);
  out += "\"]";
}

// A template because the two sides are maps with different comparators. Map order puts the best
// level first: bids run downwards from the highest price, asks upwards from the lowest.
template <class Side>
void appendSide(std::string& out, const Side& side) {
  out += '[';
  bool first = true;
  for (const auto& [price, size] : side) {
    if (!first) out += ',';
    first = false;
    appendRow(out, price, size);
  }
  out += ']';
}

// Picks one side out of a mixed batch, keeping the batch's order rather than sorting by price. A
// side without changes still yields [], so the message stays valid JSON.
void appendChangeRows(std::string& out, const std::vector<LevelChange>& changes, bool bids) {
  out += '[';
  bool first = true;
  for (const auto& c : changes) {
    if (c.bid != bids) continue;
    // The comma depends on rows written, not on position in the batch, since skipped changes of
    // the other side may come first.
    if (!first) out += ',';
    first = false;
    appendRow(out, c.price, c.size);
  }
  out += ']';
}

}  // namespace

// The initialisers are positional and must follow the member order of SymbolNames; as all four are
// strings, a swap would still compile.
SymbolNames symbolNames(int index) {
  std::string n = std::to_string(index);
  return {"SYM" + n + "-USD", "SYM" + n + "USDT", "sym" + n + "usdt", "SYM" + n + "-USD"};
}

// Appends to out without clearing it. Names are inserted unescaped, so they must hold no quotes or
// backslashes.
void appendBinanceDiff(std::string& out, const SymbolNames& s, std::int64_t firstId,
                       std::int64_t finalId, std::int64_t prevId,
                       const std::vector<LevelChange>& changes, std::int64_t nowMs) {
  out += R"({"stream":")";
  out += s.binanceStream;
  out += R"(@depth@100ms","data":{"e":"depthUpdate","E":)";
  appendInt(out, nowMs);
  out += R"(,"T":)";
  // T is set 3 ms before the event time E.
  appendInt(out, nowMs - 3);
  out += R"(,"s":")";
  out += s.binance;
  out += R"(","U":)";
  appendInt(out, firstId);
  out += R"(,"u":)";
  appendInt(out, finalId);
  out += R"(,"pu":)";
  appendInt(out, prevId);
  out += R"(,"b":)";
  appendChangeRows(out, changes, true);
  out += R"(,"a":)";
  appendChangeRows(out, changes, false);
  out += "}}";
}

void appendBinanceTrade(std::string& out, const SymbolNames& s, std::int64_t aggId,
                        std::int64_t priceTicks, std::int64_t sizeLots, bool buyerMaker,
                        std::int64_t nowMs) {
  out += R"({"stream":")";
  out += s.binanceStream;
  out += R"(@aggTrade","data":{"e":"aggTrade","E":)";
  appendInt(out, nowMs);
  out += R"(,"a":)";
  appendInt(out, aggId);
  out += R"(,"s":")";
  out += s.binance;
  out += R"(","p":")";
  appendPrice(out, priceTicks);
  out += R"(","q":")";
  appendSize(out, sizeLots);
  // The first and last trade ids both repeat aggId, so each aggregate stands for a single trade.
  out += R"(","f":)";
  appendInt(out, aggId);
  out += R"(,"l":)";
  appendInt(out, aggId);
  out += R"(,"T":)";
  appendInt(out, nowMs);
  out += R"(,"m":)";
  out += buyerMaker ? "true" : "false";
  out += "}}";
}

void appendBinanceTicker(std::string& out, const SymbolNames& s, std::int64_t nowMs) {
  out += R"({"stream":")";
  out += s.binanceStream;
  out += R"(@ticker","data":{"e":"24hrTicker","E":)";
  appendInt(out, nowMs);
  out += R"(,"s":")";
  out += s.binance;
  out += R"(","v":"12345.678"}})";
}

// Writes the book as it stands at the call, so lastUpdateId has to be the id of the last change
// already applied to it.
std::string binanceDepthBody(const SynthBook& book, std::int64_t lastUpdateId, std::int64_t nowMs) {
  std::string out = R"({"lastUpdateId":)";
  appendInt(out, lastUpdateId);
  out += R"(,"E":)";
  appendInt(out, nowMs);
  out += R"(,"T":)";
  appendInt(out, nowMs);
  out += R"(,"bids":)";
  appendSide(out, book.bids());
  out += R"(,"asks":)";
  appendSide(out, book.asks());
  out += '}';
  return out;
}

std::string coinbaseSnapshot(const SymbolNames& s, const SynthBook& book) {
  std::string out = R"({"type":"snapshot","product_id":")";
  out += s.coinbase;
  out += R"(","bids":)";
  appendSide(out, book.bids());
  out += R"(,"asks":)";
  appendSide(out, book.asks());
  out += '}';
  return out;
}

void appendCoinbaseUpdate(std::string& out, const SymbolNames& s,
                          const std::vector<LevelChange>& changes, std::string_view time) {
  out += R"({"type":"l2update","product_id":")";
  out += s.coinbase;
  out += R"(","changes":[)";
  bool first = true;
  for (const auto& c : changes) {
    if (!first) out += ',';
    first = false;
    // Both sides share one array here, so each row names its own side and the batch needs only one
    // pass.
    out += c.bid ? R"(["buy",")" : R"(["sell",")";
    appendPrice(out, c.price);
    out += "\",\"";
    appendSize(out, c.size);
    out += "\"]";
  }
  out += R"(],"time":")";
  out += time;
  out += "\"}";
}

void appendCoinbaseMatch(std::string& out, const SymbolNames& s, std::int64_t tradeId,
                         std::int64_t priceTicks, std::int64_t sizeLots, bool makerBuys,
                         std::string_view time) {
  out += R"({"type":"match","trade_id":)";
  appendInt(out, tradeId);
  out += R"(,"maker_order_id":"m","taker_order_id":"t","side":")";
  out += makerBuys ? "buy" : "sell";
  out += R"(","size":")";
  appendSize(out, sizeLots);
  out += R"(","price":")";
  appendPrice(out, priceTicks);
  out += R"(","product_id":")";
  out += s.coinbase;
  // The trade id doubles as the sequence number.
  out += R"(","sequence":)";
  appendInt(out, tradeId);
  out += R"(,"time":")";
  out += time;
  out += "\"}";
}

// Splits the time into whole seconds and a remainder cut, not rounded, to microseconds:
// 1000000000123456789 gives 2001-09-09T01:46:40.123456Z. Expects a time from 1970 on, as a
// negative remainder would spoil the fraction.
std::string coinbaseTime(std::int64_t unixNanos) {
  std::time_t secs = static_cast<std::time_t>(unixNanos / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Writing starts at buf + n, over strftime's terminator, which joins the two parts.
  std::snprintf(buf + n, sizeof buf - n, ".%06dZ",
                static_cast<int>((unixNanos % 1'000'000'000) / 1000));
  return buf;
}

// text must not point into out: appending the header may reallocate the buffer before text is
// copied.
void appendWsFrame(std::string& out, std::string_view text) {
  out += static_cast<char>(0x81);  // FIN, text
  std::size_t n = text.size();
  // The length takes the shortest form that fits, and the mask bit above it stays clear. A
  // 200-byte text gets the header 0x81, 126, 0x00, 0xC8.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    // Eight length bytes, most significant first: 65536 is sent as 0 0 0 0 0 1 0 0.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out.append(text);
}

}  // namespace feedload
