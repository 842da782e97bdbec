// The service at one instant: see service_status.h.
#include "ops/service_status.h"

#include <algorithm>
#include <chrono>

namespace feed {

ServiceStatus collectStatus(const Config& cfg, std::span<Venue* const> venues, MonoTime now) {
  const auto stale = std::chrono::milliseconds(cfg.staleAfterMs);
  ServiceStatus status;
  status.dryRun = cfg.dryRun;
  // A symbol listed twice is one book per venue, and must be one series in the exposition.
  for (const auto& symbol : cfg.symbols)
    if (std::find(status.symbols.begin(), status.symbols.end(), symbol) == status.symbols.end())
      status.symbols.push_back(symbol);
  std::vector<BookStatus>& out = status.books;
  out.reserve(venues.size() * status.symbols.size());
  for (const Venue* venue : venues) {
    for (const auto& symbol : status.symbols) {
      BookStatus& b = out.emplace_back();
      b.venue = venue->name();
      b.symbol = symbol;
      // One level a side is all a status needs. The near size is not read, and a band of zero
      // keeps its walk at the top instead of the strategy's whole band.
      auto view = venue->book(symbol, 1, 0);
      if (!view) continue;
      auto age = now - view->updatedAt;
      b.ready = true;
      b.fresh = age <= stale;
      b.ageSeconds = std::chrono::duration<double>(age).count();
      b.coverageBps = view->coverageBps;
      if (!view->bids.empty()) b.bestBid = view->bids.front().price;
      if (!view->asks.empty()) b.bestAsk = view->asks.front().price;
    }
  }
  return status;
}

}  // namespace feed
