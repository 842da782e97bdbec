// The connector for Coinbase Exchange's public websocket feed ("coinbase").
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "connectors/connector.h"
#include "venues/coinbase/handler.h"

namespace feed {

class CoinbaseVenue final : public ConnectorFor<CoinbaseHandler> {
 public:
  CoinbaseVenue(const Config& cfg, VenueConfig vc);  // cannot fail

  boost::asio::awaitable<Status> connect(CancelPtr ctx, Sink& sink) override;
  std::string_view lifetimeName() const override { return "ws"; }
  void replay(record::Record& r, Sink& sink) override;
};

}  // namespace feed
