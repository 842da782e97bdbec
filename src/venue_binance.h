// The connector for Binance USD-M futures ("binance_futures"): two combined-stream websockets
// plus REST depth snapshots, one synchronised book per canonical symbol.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "book.h"
#include "config.h"
#include "venue.h"

namespace feed {

class BinSyncer;

class BinanceVenue final : public Venue {
 public:
  BinanceVenue(const Config& cfg, VenueConfig vc);  // cannot fail
  ~BinanceVenue() override;

  std::optional<BookView> book(std::string_view symbol, int depth, double nearBps) const override;
  std::string_view name() const override;
  boost::asio::awaitable<void> run(CancelPtr ctx, Sink& sink) override;

  // One connection lifetime; it always ends with an error.
  boost::asio::awaitable<Status> connect(CancelPtr ctx, Sink& sink);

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

// The REST depth snapshot: {"lastUpdateId":1027024,"E":1,"T":1,"bids":[["4.0","431"]],"asks":[]}
struct BinanceSnapshot {
  std::int64_t lastUpdateId = 0;
  OwnedRows bids, asks;
};

// Decodes the first JSON value of a snapshot body (the buffer may be padded in place); nothing
// after that value is read. Errors name what was wrong, for the "decode: " line.
Result<BinanceSnapshot> decodeBinanceSnapshot(std::string& body);

// How long to wait before asking for a snapshot again after a failed request: 1 s, or the
// venue's Retry-After (seconds) when it rate-limits us (429) or bans us (418) for longer.
std::chrono::milliseconds snapshotRetryDelay(int httpStatus, std::string_view retryAfter);

}  // namespace feed
