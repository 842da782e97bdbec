// The connector contract, and what every venue connector shares: its row of the venue table, its
// message handler (which owns the symbols and books), the book look-ups the aggregator makes and
// the run under the reconnect loop. A connector adds its connection lifetime: dialling, reading,
// and carrying out what the handler asks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "async/reconnect.h"
#include "book/venue.h"
#include "config/config.h"
#include "config/timing.h"
#include "config/venue_table.h"
#include "net/ws_client.h"
#include "ops/metrics.h"
#include "util/cancel.h"
#include "venues/handler.h"

namespace feed {

// The websocket limits of every venue connection.
inline net::WsLimits venueWsLimits() { return {kTiming.dialLimit, kTiming.closeGrace}; }

// A venue that connects: it keeps its books by running its connections.
class Connector : public Venue {
 public:
  // Connects and reconnects until ctx is cancelled; returns only then.
  virtual boost::asio::awaitable<void> run(CancelPtr ctx, Sink& sink) = 0;
};

template <VenueHandler Handler>
class ConnectorFor : public Connector {
 public:
  using State = typename Handler::State;

  std::string_view name() const final { return vc_.name; }

  std::optional<BookView> book(std::string_view symbol, int depth, double nearBps) const final {
    return handler_.view(symbol, depth, nearBps);
  }

  std::optional<BookStamp> bookStamp(std::string_view symbol) const final {
    const State* s = handler_.state(symbol);
    if (!s || !s->book.ready()) return std::nullopt;
    return s->book.stamp();
  }

  boost::asio::awaitable<void> run(CancelPtr ctx, Sink& sink) final {
    const Backoff backoff{cfg_.reconnectBaseMs, cfg_.reconnectMaxMs, kTiming.longAttempt};
    co_await runWithBackoff(ctx, backoff, facts_.label, metrics().venue(facts_.kind).reconnects,
                            [this, &sink](CancelPtr c) { return connect(std::move(c), sink); });
  }

  // One connection lifetime, from dial to its first error; it never ends without one.
  virtual boost::asio::awaitable<Status> connect(CancelPtr ctx, Sink& sink) = 0;

 protected:
  ConnectorFor(const Config& cfg, VenueConfig vc, VenueKind kind)
      : cfg_(cfg), vc_(std::move(vc)), facts_(factsOf(kind)), handler_(cfg, vc_) {}

  const Config& cfg_;
  const VenueConfig vc_;
  const VenueFacts& facts_;
  Handler handler_;
};

}  // namespace feed
