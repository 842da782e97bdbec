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
#include "venues/binance/decode.h"
#include "venues/binance/sync.h"
#include "venues/handler.h"
#include "venues/symbols.h"

namespace feed {

// A symbol's book and the synchroniser that keeps it in step with the diff stream.
struct BinSymbol : SymbolState {
  BinSymbol(std::string canonicalName, std::string nativeName)
      : SymbolState(std::move(canonicalName), std::move(nativeName)), syncer(book) {}
  BinSyncer syncer;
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
  // Applies a fetched snapshot. True when the book is synced; false when the snapshot did not
  // fit its buffered diffs (the book was emptied) and another must be fetched.
  bool applySnapshot(BinSymbol& s, const BinanceSnapshot& snap, Sink& sink);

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
  std::string venue_;  // the configured name, for volumes
  std::string wsUrl_, restUrl_;
  SymbolTable<State> symbols_;
  // Per-message scratch, reused: one reader runs handle at a time on the loop thread.
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

static_assert(VenueHandler<BinanceHandler>);

}  // namespace feed
