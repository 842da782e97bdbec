// What Binance USD-M futures messages mean for the books and the sink: depth diffs go through one
// synchroniser per symbol, aggregate trades and 24-hour tickers straight to the sink. It also
// names what to subscribe to and where each symbol's snapshot is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/clock.h"
#include "venues/binance/coverage.h"
#include "venues/binance/decode.h"
#include "venues/binance/sync.h"
#include "venues/handler.h"
#include "venues/symbols.h"

namespace feed {

// A second book built beside the live one from a fresh snapshot and the same diffs. Once both
// have applied the same last diff it takes the live book's place in one step.
struct CoverageRefresh {
  OrderBook book;
  BinSyncer syncer{book, kSnapshotLevels};
};

// A symbol's book and the synchroniser that keeps it in step with the diff stream.
struct BinSymbol : SymbolState {
  BinSymbol(std::string canonicalName, std::string nativeName)
      : SymbolState(std::move(canonicalName), std::move(nativeName)),
        syncer(book, kSnapshotLevels) {}
  BinSyncer syncer;
  std::unique_ptr<CoverageRefresh> refresh;  // while a refresh is under way
  // A snapshot of this symbol is queued or in flight: never two at once.
  bool fetchQueued = false;
  // Where each side (bids, asks) of the live book is near the edge of its snapshot.
  EdgeRule::Trigger nearEdgeAt[2];
  MonoTime lastRefresh{};
  MonoTime lastRefreshLog{};
  std::uint64_t refreshesUnlogged = 0;
};

class BinanceHandler {
 public:
  using State = BinSymbol;

  BinanceHandler(const Config& cfg, const VenueConfig& vc);
  ~BinanceHandler();
  BinanceHandler(const BinanceHandler&) = delete;
  BinanceHandler& operator=(const BinanceHandler&) = delete;

  // Applies one combined-stream message. Handled::fetch names the symbol whose synchroniser
  // asked for a snapshot (a sequence gap, a book that stayed crossed); the status is always ok.
  Handled handle(std::string& message, Sink& sink);

  // A new connection: every routed symbol's synchroniser starts over and waits for a snapshot.
  // Returns the symbols to fetch, one each. A symbol that lost its native symbol to a later one
  // keeps an empty book and never asks for a snapshot.
  std::vector<BinSymbol*> startSync();
  // Applies a fetched snapshot. True when the fetch is done: the book is synced, or the snapshot
  // went to a coverage refresh. False when it did not fit the buffered diffs (the book was
  // emptied) and another must be fetched.
  bool applySnapshot(BinSymbol& s, const BinanceSnapshot& snap, Sink& sink);
  // A snapshot fetch of s failed. True when no book waits for it (it was asked for by a
  // coverage refresh, which is dropped if it is still there: the live book is whole, and the
  // budget decides when to try again); false when the book waits and the fetch must go on.
  bool abandonRefresh(BinSymbol& s);

  // Coverage refreshes are on unless switched off here or by FEED_TEST_COVERAGE_REFRESH=off in
  // the environment: a switch for tests that show what the books miss without them.
  void setCoverageRefresh(bool on) { refreshOn_ = on; }

  // The combined-stream URL for path ("/public", "/market") and the stream suffixes.
  std::string streamURL(std::string_view path, const std::vector<std::string_view>& suffixes) const;
  std::string snapshotURL(std::string_view nativeSymbol) const;

  const State* state(std::string_view canonical) const { return symbols_.byCanonical(canonical); }
  std::optional<BookView> view(std::string_view canonical, int depth, double nearBps) const {
    return symbols_.view(canonical, depth, nearBps);
  }
  BinSymbol* state(std::string_view canonical) { return symbols_.byCanonical(canonical); }
  BinSyncer* syncer(std::string_view canonical) {
    BinSymbol* s = state(canonical);
    return s ? &s->syncer : nullptr;
  }
  const SymbolTable<State>& symbols() const { return symbols_; }

 private:
  // The diff just applied to the live book, seen by its refresh: applied there, or the
  // refresh switched over, or one started. True when a refresh snapshot is to be fetched.
  bool followRefresh(BinSymbol& s, const DepthDiffView& d, Sink& sink);
  void switchIfLevel(BinSymbol& s, Sink& sink);
  void armEdgeRule(BinSymbol& s);
  // True when a snapshot fetch of s is to be queued (none is queued or in flight already).
  static bool queueFetch(BinSymbol& s, bool wanted);

  std::string venue_;  // the configured name, for volumes
  EdgeRule edgeRule_{0};
  RefreshBudget budget_;
  bool refreshOn_ = true;
  std::string wsUrl_, restUrl_;
  SymbolTable<State> symbols_;
  // Per-message scratch, reused: one reader runs handle at a time on the loop thread.
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

static_assert(VenueHandler<BinanceHandler>);

}  // namespace feed
