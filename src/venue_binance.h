// The connector for Binance USD-M futures ("binance_futures"): two combined-stream websockets
// plus REST depth snapshots, one synchronised book per canonical symbol.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binance_decode.h"
#include "binance_sync.h"
#include "config.h"
#include "connector.h"

namespace feed {

// A symbol's book and the synchroniser that keeps it in step with the diff stream.
struct BinSymbol : SymbolState {
  BinSymbol(std::string canonicalName, std::string nativeName)
      : SymbolState(std::move(canonicalName), std::move(nativeName)), syncer(book) {}
  BinSyncer syncer;
};

class BinanceVenue final : public Connector<BinSymbol> {
 public:
  BinanceVenue(const Config& cfg, VenueConfig vc);  // cannot fail
  ~BinanceVenue() override;

  // One connection lifetime; it always ends with an error.
  boost::asio::awaitable<Status> connect(CancelPtr ctx, Sink& sink) override;

  // The combined-stream URL for path ("/public", "/market") and the stream suffixes.
  std::string streamURL(std::string_view path, const std::vector<std::string_view>& suffixes) const;
  std::string snapshotURL(std::string_view nativeSymbol) const;

  // Applies one combined-stream message (the buffer may be padded in place). Returns the
  // canonical symbol whose synchroniser asked for a snapshot fetch, if any. Public so tests
  // drive the connector without a socket.
  std::optional<std::string> handle(std::string& message, Sink& sink);
  // The canonical symbol's synchroniser; nullptr when it has none. For tests, which stand in
  // for the snapshot fetch.
  BinSyncer* syncer(std::string_view symbol);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace feed
