// The contract between the venues and the aggregator: a venue reports changes to a Sink, and the
// aggregator reads its books through Venue. Neither runs anything: no event loop here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "book/types.h"
#include "util/clock.h"

namespace feed {

// Implemented by the aggregator. Called by the venue tasks, all on the loop thread (see the
// contract in app/service.h); no operation waits.
class Sink {
 public:
  virtual ~Sink() = default;
  // The calling venue's book of the canonical symbol changed (or was emptied).
  virtual void notify(std::string_view symbol) = 0;
  virtual void trade(const Trade& t) = 0;
  virtual void volume(std::string_view venue, std::string_view symbol, double vol) = 0;
  // A connector hands each message over between these two calls. The reports in between come
  // from a message read at `at` (the start of a trade's time through the service); once it is
  // handled, what it notified may be looked at at once, without a turn of the event loop.
  virtual void received(MonoTime at) { (void)at; }
  virtual void handled() {}
};

// One exchange's books, one per canonical symbol, as the aggregator and the status views read
// them. The connection that keeps them is a Connector (connectors/connector.h).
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
};

}  // namespace feed
