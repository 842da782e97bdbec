// The connector contract, and what every venue connector shares: its row of the venue table, its
// message handler (which owns the symbols and books), the book look-ups the aggregator makes and
// the run under the reconnect loop. A connector adds its connection lifetime: dialling, reading,
// and carrying out what the handler asks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "async/reconnect.h"
#include "book/venue.h"
#include "config/config.h"
#include "config/timing.h"
#include "config/venue_table.h"
#include "net/ws_client.h"
#include "ops/metrics.h"
#include "record/format.h"
#include "record/recorder.h"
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

  // Recording: from now on, every message, snapshot answer and connection event of this venue
  // goes to r as well (null: no longer). r must outlive the runs.
  void recordTo(record::Recorder* r) { recorder_ = r; }

  // Replay: one recorded record of this venue, handled as if it had just come in on its
  // connection; nothing is dialled and nothing is fetched (the recording holds what came). r's
  // data may be changed. A venue that keeps no recording ignores records.
  virtual void replay(record::Record& r, Sink& sink) {
    (void)r;
    (void)sink;
  }

 protected:
  record::Recorder* recorder_ = nullptr;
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
                            [this, &sink](CancelPtr c) { return lifetime(std::move(c), sink); });
  }

  // One connection lifetime, from dial to its first error; it never ends without one.
  virtual boost::asio::awaitable<Status> connect(CancelPtr ctx, Sink& sink) = 0;

  // The name the lifetime's own events are recorded under ("subscribed", "closed").
  virtual std::string_view lifetimeName() const = 0;

 protected:
  ConnectorFor(const Config& cfg, VenueConfig vc, VenueKind kind)
      : cfg_(cfg), vc_(std::move(vc)), facts_(factsOf(kind)), handler_(cfg, vc_) {}

  // A lifetime, with its end recorded: a replay sees where one ended and why.
  boost::asio::awaitable<Status> lifetime(CancelPtr ctx, Sink& sink) {
    Status st = co_await connect(ctx, sink);
    if (recorder_)
      recorder_->event(vc_.name, lifetimeName(), record::kClosed,
                       ctx->cancelled() ? "stopped"
                       : st             ? ""
                                        : st.error().text);
    co_return st;
  }

  // A recorded websocket message, handled as one just read (padded in place for the parser).
  void replayMessage(std::string& data, Sink& sink) {
    data.reserve(data.size() + net::WsConnection::kPadding);
    (void)handler_.handle(data, sink);
  }

  // Records a lifetime event under lifetimeName().
  void recordEvent(std::string_view name, std::string_view detail = {}) {
    if (recorder_) recorder_->event(vc_.name, lifetimeName(), name, detail);
  }

  const Config& cfg_;
  const VenueConfig vc_;
  const VenueFacts& facts_;
  Handler handler_;
};

}  // namespace feed
