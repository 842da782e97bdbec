// What Coinbase Exchange's feed messages mean for the books and the sink: one book per canonical
// symbol, trades and 24-hour volumes reported, a book that stays crossed ending the connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "venues/coinbase/decode.h"
#include "venues/handler.h"
#include "venues/symbols.h"

namespace feed {

class CoinbaseHandler {
 public:
  using State = SymbolState;

  CoinbaseHandler(const Config& cfg, const VenueConfig& vc);
  ~CoinbaseHandler();
  CoinbaseHandler(const CoinbaseHandler&) = delete;
  CoinbaseHandler& operator=(const CoinbaseHandler&) = delete;

  // Ends the connection (an error in Handled::status) for a venue "error" message and for a book
  // that stayed crossed (see kCrossedUpdatesBeforeResync): level2 carries no sequence numbers,
  // so only a new subscription brings the snapshot that repairs it. Never asks for a fetch.
  Handled handle(std::string& message, Sink& sink);

  // The subscription for every routed product, sent once connected.
  std::string subscribeMessage() const;
  // Empties every book: a new connection starts from the snapshots its subscription brings.
  void resetBooks();

  const State* state(std::string_view canonical) const { return symbols_.byCanonical(canonical); }
  std::optional<BookView> view(std::string_view canonical, int depth, double nearBps) const {
    return symbols_.view(canonical, depth, nearBps);
  }
  const SymbolTable<State>& symbols() const { return symbols_; }

 private:
  std::string venue_;  // the configured name, for trades and volumes
  SymbolTable<State> symbols_;
  // Per-message scratch, reused: a venue has one connection, and so one reader, at a time.
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

static_assert(VenueHandler<CoinbaseHandler>);

}  // namespace feed
