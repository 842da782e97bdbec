// The contract between venue connectors and the aggregator, the symbol maps every connector
// builds, and the reconnect loop every long-lived connection runs under.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "types.h"
#include "util/cancel.h"
#include "util/result.h"

namespace feed {

// Implemented by the aggregator. Every operation may be called from several tasks at once and
// none of them waits.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void notify() = 0;  // a book of the calling venue changed
  virtual void trade(const Trade& t) = 0;
  virtual void volume(std::string_view venue, std::string_view symbol, double vol) = 0;
};

// One exchange connection keeping a book per canonical symbol.
class Venue {
 public:
  virtual ~Venue() = default;
  // A copy of the top of the symbol's book; nullopt when there is no such book or it is not
  // ready.
  virtual std::optional<BookView> book(std::string_view symbol, int depth, double nearBps) const = 0;
  virtual std::string_view name() const = 0;
  // Connects and reconnects until ctx is cancelled; returns only then.
  virtual boost::asio::awaitable<void> run(CancelPtr ctx, Sink& sink) = 0;
};

}  // namespace feed
