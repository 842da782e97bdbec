// Binance USD-M futures messages applied to the synchronisers, the books and the sink.
#include "venues/binance/handler.h"

#include <cctype>
#include <cstdint>

#include "json/read.h"
#include "ops/metrics.h"
#include "util/decimal.h"
#include "util/log.h"

namespace feed {
namespace {

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Events name their symbol in upper case, whatever case the configuration uses.
std::string upperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

VenueCounters& counters() { return metrics().venue(VenueKind::binanceFutures); }

}  // namespace

struct BinanceHandler::Scratch {
  json::Reader reader;
  BinMessage msg;
};

BinanceHandler::BinanceHandler(const Config& cfg, const VenueConfig& vc)
    : venue_(vc.name),
      wsUrl_(trimTrailingSlashes(vc.wsUrl)),
      restUrl_(trimTrailingSlashes(vc.restUrl)),
      symbols_(cfg, vc, upperCase),
      scratch_(std::make_unique<Scratch>()) {}

BinanceHandler::~BinanceHandler() = default;

std::string BinanceHandler::streamURL(std::string_view path,
                                      const std::vector<std::string_view>& suffixes) const {
  std::string streams;
  for (const auto& [native, state] : symbols_.routes()) {
    std::string lower = lowerCase(native);
    for (auto suffix : suffixes) {
      if (!streams.empty()) streams.push_back('/');
      streams.append(lower).append("@").append(suffix);
    }
  }
  std::string url(wsUrl_);
  url.append(path).append("/stream?streams=").append(streams);
  return url;
}

std::string BinanceHandler::snapshotURL(std::string_view nativeSymbol) const {
  std::string url(restUrl_);
  url.append("/fapi/v1/depth?symbol=").append(nativeSymbol).append("&limit=1000");
  return url;
}

std::vector<BinSymbol*> BinanceHandler::startSync() {
  std::vector<BinSymbol*> toFetch;
  for (auto& [native, state] : symbols_.routes()) {
    state->syncer.start();
    counters().bookResets.inc();
    toFetch.push_back(state);
  }
  return toFetch;
}

bool BinanceHandler::applySnapshot(BinSymbol& s, const BinanceSnapshot& snap, Sink& sink) {
  const bool refetch = s.syncer.onSnapshot(snap.lastUpdateId, snap.bids, snap.asks);
  if (refetch) counters().bookResets.inc();  // the snapshot did not fit: book emptied
  sink.notify(s.canonical);
  if (refetch) return false;
  log::logf("binance: book {} synced (lastUpdateId={})", s.native, snap.lastUpdateId);
  return true;
}

Handled BinanceHandler::handle(std::string& message, Sink& sink) {
  auto skip = [] {  // the message does not decode
    counters().skipped.inc();
    return Handled{};
  };
  BinMessage& m = scratch_->msg;
  if (!decodeBinMessage(scratch_->reader, message, m) || !m.headOk()) return skip();
  counters().messages[m.event].inc();
  BinSymbol* state = symbols_.byNative(m.symbol);
  if (!state) return {};
  const std::string& canon = state->canonical;

  if (m.event == "depthUpdate") {
    if (m.diffWrong) return skip();
    bool fetch =
        state->syncer.onDiff(DepthDiffView{m.firstId, m.finalId, m.prevId, m.bids, m.asks});
    // Once synced, a sequence gap or a book that stayed crossed asks for a snapshot, and the
    // syncer emptied the book.
    if (fetch) {
      metrics().binanceSequenceGaps.inc();
      counters().bookResets.inc();
    } else if (auto why = crossedTooLong(state->book, state->native)) {
      log::logf("binance: {} — resynchronising", *why);
      counters().crossedResyncs.inc();
      counters().bookResets.inc();
      fetch = state->syncer.resync();
    }
    sink.notify(canon);  // applied, buffered or dropped: the aggregator compares versions
    return {{}, fetch ? std::string_view(canon) : std::string_view()};
  }
  if (m.evWrong) return skip();
  const BinEvent& ev = m.ev;
  if (m.event == "aggTrade") {
    // A time past year 2262 does not fit in nanoseconds; the product wraps (as 64-bit integers
    // do on the venue's side of the design) instead of overflowing, which C++ leaves undefined.
    const auto ts =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(ev.tradeTime) * 1'000'000u);
    reportTrade(sink, venue_, canon,
                {ev.price, ev.qty, ev.aggId, ev.buyerMaker ? "sell" : "buy", ts});
  } else if (m.event == "24hrTicker") {
    state->book.touch();
    // A book that had gone stale is fresh again without a change of version: only a look tells.
    if (state->book.ready()) sink.notify(canon);
    if (auto vol = parseDecimal(ev.volume)) sink.volume(venue_, canon, *vol);
  }
  return {};
}

}  // namespace feed
