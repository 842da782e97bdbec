// The contract between venue connectors and the aggregator, and the reconnect loop every
// long-lived connection runs under (connector.h has what the connectors share beyond that).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "types.h"
#include "util/cancel.h"
#include "util/result.h"

namespace feed {

// Implemented by the aggregator. Called by the venue tasks, all on the loop thread (see the
// contract in service.h); no operation waits.
class Sink {
 public:
  virtual ~Sink() = default;
  // The calling venue's book of the canonical symbol changed (or was emptied).
  virtual void notify(std::string_view symbol) = 0;
  virtual void trade(const Trade& t) = 0;
  virtual void volume(std::string_view venue, std::string_view symbol, double vol) = 0;
};

// One exchange connection keeping a book per canonical symbol.
class Venue {
 public:
  virtual ~Venue() = default;
  // A copy of the top of the symbol's book; nullopt when there is no such book or it is not
  // ready.
  virtual std::optional<BookView> book(std::string_view symbol, int depth,
                                       double nearBps) const = 0;
  // The version and update time of the symbol's book, as book() would report them, at the cost
  // of a look-up: what the aggregator compares before it copies anything. nullopt as for book().
  virtual std::optional<BookStamp> bookStamp(std::string_view symbol) const = 0;
  virtual std::string_view name() const = 0;
  // Connects and reconnects until ctx is cancelled; returns only then.
  virtual boost::asio::awaitable<void> run(CancelPtr ctx, Sink& sink) = 0;
};

// One connection's whole life: dial, handshake, then read or write until it fails or the
// context is cancelled.
using ConnectFn = std::function<boost::asio::awaitable<Status>(CancelPtr)>;

class Clock;

// Runs fn again and again until ctx is cancelled, and returns only then. A failure is logged as
// "<label>: <error> — reconnecting in <n>ms"; the wait starts at reconnect_base_ms, doubles up
// to reconnect_max_ms, varies by a factor in [0.9, 1.1), and starts over after an attempt that
// lasted more than 10 s. Attempts ended by cancellation are not logged.
boost::asio::awaitable<void> runWithBackoff(CancelPtr ctx, const Config& cfg,
                                            std::string_view label, ConnectFn fn);
boost::asio::awaitable<void> runWithBackoff(CancelPtr ctx, const Config& cfg,
                                            std::string_view label, ConnectFn fn, Clock& clock);

// The connector for a venues entry, chosen by its name.
Result<std::unique_ptr<Venue>> newVenue(const Config& cfg, const VenueConfig& vc);

}  // namespace feed
