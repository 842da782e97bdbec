// Coinbase Exchange messages applied to the books and reported to the sink.
#include "venues/coinbase/handler.h"

#include "json/read.h"
#include "json/write.h"
#include "ops/metrics.h"
#include "util/decimal.h"
#include "util/log.h"
#include "util/text.h"

namespace feed {
namespace {

constexpr std::string_view kChannels[] = {"level2_batch", "ticker", "matches", "heartbeat"};

// Product IDs are matched exactly as configured.
std::string asConfigured(const std::string& native) { return native; }

VenueCounters& counters() { return metrics().venue(VenueKind::coinbase); }

}  // namespace

struct CoinbaseHandler::Scratch {
  json::Reader reader;
  CbMessage msg;
};

CoinbaseHandler::CoinbaseHandler(const Config& cfg, const VenueConfig& vc)
    : venue_(vc.name), symbols_(cfg, vc, asConfigured), scratch_(std::make_unique<Scratch>()) {}

CoinbaseHandler::~CoinbaseHandler() = default;

std::string CoinbaseHandler::subscribeMessage() const {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("channels");
  w.beginArray();
  for (auto ch : kChannels) w.string(ch);
  w.endArray();
  w.key("product_ids");
  w.beginArray();
  for (const auto& [native, state] : symbols_.routes()) w.string(native);
  w.endArray();
  w.key("type");
  w.string("subscribe");
  w.endObject();
  return out;
}

void CoinbaseHandler::resetBooks() {
  for (auto& [sym, state] : symbols_.records()) state.book.reset();
  counters().bookResets.add(symbols_.records().size());
}

Handled CoinbaseHandler::handle(std::string& message, Sink& sink) {
  CbMessage& m = scratch_->msg;
  if (!decodeCbMessage(scratch_->reader, message, m)) {
    counters().skipped.inc();
    return {};
  }
  counters().messages[m.type].inc();
  if (m.type == "error") return {Error{"server error: " + printableOrQuoted(m.message)}, {}};

  SymbolState* state = symbols_.byNative(m.productId);
  if (!state) return {};
  OrderBook& book = state->book;
  const std::string& sym = state->canonical;
  if (m.type == "snapshot") {
    book.applySnapshot(m.bids, m.asks);
    log::logf("coinbase: book {} ready ({} bids, {} asks)", m.productId, m.bids.size(),
              m.asks.size());
    sink.notify(sym);
  } else if (m.type == "l2update") {
    book.applyChanges(m.changes);
    sink.notify(sym);  // also when the book was not ready and dropped the changes
  } else if (m.type == "ticker") {
    if (auto vol = parseDecimal(m.volume24h)) sink.volume(venue_, sym, *vol);
  } else if (m.type == "match" || m.type == "last_match") {
    // The feed names the maker's side; the trade is reported from the taker's.
    reportTrade(sink, venue_, sym,
                {m.price, m.size, m.tradeId, m.side == "buy" ? "sell" : "buy", parseTime(m.time)});
  } else if (m.type == "heartbeat") {
    book.touch();
    // A book that had gone stale is fresh again without a change of version: only a look tells.
    if (book.ready()) sink.notify(sym);
  }
  if (auto why = crossedTooLong(book, m.productId)) {
    counters().crossedResyncs.inc();
    counters().bookResets.inc();
    book.reset();  // known wrong: not published while the connection is made again
    sink.notify(sym);
    return {Error{*why}, {}};
  }
  return {};
}

}  // namespace feed
