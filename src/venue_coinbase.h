// The connector for Coinbase Exchange's public websocket feed ("coinbase").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "config.h"
#include "connector.h"

namespace feed {

class CoinbaseVenue final : public Connector<SymbolState> {
 public:
  CoinbaseVenue(const Config& cfg, VenueConfig vc);  // cannot fail
  ~CoinbaseVenue() override;

  boost::asio::awaitable<Status> connect(CancelPtr ctx, Sink& sink) override;

  // Applies one feed message (the buffer may be padded in place). Returns an error only for a
  // venue "error" message or a book that stayed crossed (see kCrossedUpdatesBeforeResync), which
  // end the connection. Public so tests drive it without a socket.
  Status handle(std::string& message, Sink& sink);
  std::string subscribeMessage() const;

 private:
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace feed
