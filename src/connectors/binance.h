// The connector for Binance USD-M futures ("binance_futures"): two combined-stream websockets
// plus REST depth snapshots, one synchronised book per canonical symbol.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "config/config.h"
#include "connectors/connector.h"
#include "venues/binance/handler.h"

namespace feed {

class BinanceVenue final : public ConnectorFor<BinanceHandler> {
 public:
  BinanceVenue(const Config& cfg, VenueConfig vc);  // cannot fail
  ~BinanceVenue() override;

  // One connection lifetime; it always ends with an error.
  boost::asio::awaitable<Status> connect(CancelPtr ctx, Sink& sink) override;
  std::string_view lifetimeName() const override { return "streams"; }
  void replay(record::Record& r, Sink& sink) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace feed
