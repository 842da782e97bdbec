// Binance USD-M futures messages applied to the synchronisers, the books and the sink.
#include "venues/binance/handler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>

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

bool switchedOff(const char* value) { return value && std::string_view(value) == "off"; }

constexpr auto kRefreshLogEvery = std::chrono::minutes(1);

}  // namespace

struct BinanceHandler::Scratch {
  json::Reader reader;
  BinMessage msg;
};

BinanceHandler::BinanceHandler(const Config& cfg, const VenueConfig& vc)
    : venue_(vc.name),
      edgeRule_(static_cast<int>(std::clamp<std::int64_t>(cfg.bookDepth, 0, INT_MAX))),
      refreshOn_(!switchedOff(std::getenv("FEED_TEST_COVERAGE_REFRESH"))),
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
    state->refresh.reset();
    state->fetchQueued = true;
    counters().bookResets.inc();
    toFetch.push_back(state);
  }
  return toFetch;
}

bool BinanceHandler::queueFetch(BinSymbol& s, bool wanted) {
  if (!wanted || s.fetchQueued) return false;
  s.fetchQueued = true;
  return true;
}

bool BinanceHandler::applySnapshot(BinSymbol& s, const BinanceSnapshot& snap, Sink& sink) {
  if (s.refresh) {
    s.fetchQueued = false;
    if (s.refresh->syncer.onSnapshot(snap.lastUpdateId, snap.bids, snap.asks)) {
      s.refresh.reset();  // it did not fit the diffs since it was asked for: the budget retries
      return true;
    }
    switchIfLevel(s, sink);
    return true;
  }
  if (!s.syncer.fetching()) {  // asked for by a refresh that has been dropped since
    s.fetchQueued = false;
    return true;
  }
  const bool refetch = s.syncer.onSnapshot(snap.lastUpdateId, snap.bids, snap.asks);
  if (refetch) counters().bookResets.inc();  // the snapshot did not fit: book emptied
  sink.notify(s.canonical);
  if (refetch) return false;
  s.fetchQueued = false;
  armEdgeRule(s);
  log::logf("binance: book {} synced (lastUpdateId={})", s.native, snap.lastUpdateId);
  return true;
}

bool BinanceHandler::abandonRefresh(BinSymbol& s) {
  if (s.syncer.fetching()) return false;  // the book waits for this snapshot
  s.refresh.reset();  // if it is still there: it may have been dropped while its request ran
  s.fetchQueued = false;
  return true;
}

void BinanceHandler::armEdgeRule(BinSymbol& s) {
  s.nearEdgeAt[0] = EdgeRule::arm(s.book, true);
  s.nearEdgeAt[1] = EdgeRule::arm(s.book, false);
}

bool BinanceHandler::followRefresh(BinSymbol& s, const DepthDiffView& d, Sink& sink) {
  if (s.refresh) {
    if (s.refresh->syncer.buffered() >= kRefreshMaxBuffered || s.refresh->syncer.onDiff(d)) {
      s.refresh.reset();  // too slow, or its own sequence broke: dropped, the budget retries
    } else {
      switchIfLevel(s, sink);
    }
    return false;
  }
  if (!refreshOn_ || !s.syncer.loaded() || s.fetchQueued) return false;
  if (!edgeRule_.nearEdge(s.book, true, s.nearEdgeAt[0]) &&
      !edgeRule_.nearEdge(s.book, false, s.nearEdgeAt[1]))
    return false;
  const MonoTime now = monoNow();
  if (!budget_.take(now, s.lastRefresh)) return false;
  s.lastRefresh = now;
  s.refresh = std::make_unique<CoverageRefresh>();
  s.refresh->syncer.start();
  return true;
}

// Both books have applied the same diffs up to the same last one: the new book is what the live
// one would be had its snapshot been taken now, so it takes over with nothing in between.
void BinanceHandler::switchIfLevel(BinSymbol& s, Sink& sink) {
  CoverageRefresh& r = *s.refresh;
  if (!r.syncer.loaded() || r.syncer.lastU() != s.syncer.lastU()) return;
  s.book.switchTo(std::move(r.book));
  s.refresh.reset();
  armEdgeRule(s);
  metrics().coverageRefreshed(s.canonical);
  ++s.refreshesUnlogged;
  const MonoTime now = monoNow();
  if (s.lastRefreshLog == MonoTime{} || now - s.lastRefreshLog >= kRefreshLogEvery) {
    log::logf(
        "binance: book {} refreshed before the market left its snapshot ({} since the "
        "last such line; reach now {:.1f} bps below the best bid, {:.1f} above the best ask)",
        s.native, s.refreshesUnlogged, s.book.coverage(true).reachBps,
        s.book.coverage(false).reachBps);
    s.lastRefreshLog = now;
    s.refreshesUnlogged = 0;
  }
  sink.notify(s.canonical);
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
    const DepthDiffView diff{m.firstId, m.finalId, m.prevId, m.bids, m.asks};
    bool fetch = state->syncer.onDiff(diff);
    // Once synced, a sequence gap or a book that stayed crossed asks for a snapshot, and the
    // syncer emptied the book; a refresh under way goes with it.
    if (fetch) {
      metrics().binanceSequenceGaps.inc();
      counters().bookResets.inc();
      state->refresh.reset();
    } else if (auto why = crossedTooLong(state->book, state->native)) {
      log::logf("binance: {} — resynchronising", *why);
      counters().crossedResyncs.inc();
      counters().bookResets.inc();
      fetch = state->syncer.resync();
      state->refresh.reset();
    } else {
      fetch = followRefresh(*state, diff, sink);
    }
    sink.notify(canon);  // applied, buffered or dropped: the aggregator compares versions
    return {{}, queueFetch(*state, fetch) ? std::string_view(canon) : std::string_view()};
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
