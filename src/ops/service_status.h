// The running service as an operator sees it at one instant: every venue's book of every
// symbol, the envelope queue and the hub link. Read when asked (a scrape, a health check), never
// kept up to date on the message path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "book/venue.h"
#include "config/config.h"
#include "util/clock.h"

namespace feed {

struct BookStatus {
  std::string venue;   // the venue's configured name
  std::string symbol;  // canonical
  bool ready = false;
  // Ready and no older than stale_after_ms: the same rule by which the aggregator leaves a
  // venue out of a publication.
  bool fresh = false;
  double ageSeconds = 0;  // since the last change or heartbeat; 0 when not ready
  std::optional<double> bestBid, bestAsk;
  // The band around the mid, in bps, inside which the book knows every level (ready books
  // only); infinite when it knows the whole book.
  double coverageBps = 0;
};

struct ServiceStatus {
  std::vector<std::string> symbols;  // in configured order, each once
  std::vector<BookStatus> books;     // by venue in configured order, then by symbol
  std::size_t queueDepth = 0;
  std::size_t queueCapacity = 0;
  bool dryRun = false;
  bool hubConnected = false;
};

// The symbols and every venue's book of each at time now, with dryRun from cfg; the queue and
// hub fields are left for the caller, which owns them.
ServiceStatus collectStatus(const Config& cfg, std::span<Venue* const> venues, MonoTime now);

}  // namespace feed
