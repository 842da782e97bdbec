// The connector for Coinbase Exchange's public websocket feed ("coinbase").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "venue.h"

namespace feed {

class CoinbaseVenue final : public Venue {
 public:
  CoinbaseVenue(const Config& cfg, VenueConfig vc);  // cannot fail
  ~CoinbaseVenue() override;

  std::optional<BookView> book(std::string_view symbol, int depth, double nearBps) const override;
  std::string_view name() const override;
  boost::asio::awaitable<void> run(CancelPtr ctx, Sink& sink) override;

  // One connection's life, from dial to its first error; it never ends without one.
  boost::asio::awaitable<Status> connect(CancelPtr ctx, Sink& sink);

  // Applies one feed message (the buffer may be padded in place). Returns an error only for a
  // venue "error" message or a book that stayed crossed (see kCrossedUpdatesBeforeResync), which
  // end the connection. Public so tests drive it without a socket.
  Status handle(std::string& message, Sink& sink);
  std::string subscribeMessage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A trade's time stamp: RFC 3339 to Unix nanoseconds, or the receipt time when s is empty or
// does not parse.
std::int64_t parseTime(std::string_view s);

}  // namespace feed
