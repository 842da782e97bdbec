// Test doubles for the aggregator's collaborators: see fake_venue.h.
#include "fake_venue.h"

#include <algorithm>

namespace feed::test {

BookView bookView(std::uint64_t version, MonoTime at, std::vector<Level> bids,
                  std::vector<Level> asks) {
  BookView v;
  v.bids = std::move(bids);
  v.asks = std::move(asks);
  v.version = version;
  v.updatedAt = at;
  return v;
}

// Passing nullopt keeps the entry with an empty value, which readers treat like a symbol that was
// never set.
void FakeVenue::set(const std::string& symbol, std::optional<BookView> view) {
  std::lock_guard lock(mu_);
  books_[symbol] = std::move(view);
}

void FakeVenue::touch(const std::string& symbol, MonoTime at) {
  std::lock_guard lock(mu_);
  if (auto it = books_.find(symbol); it != books_.end() && it->second) it->second->updatedAt = at;
}

// Cuts a copy made under the lock, so the stored book keeps its full depth: depth 2 on five levels
// returns the first two. The counters move only after the early return, so an unready book leaves
// them alone.
std::optional<BookView> FakeVenue::book(std::string_view symbol, int depth, double nearBps) const {
  std::lock_guard lock(mu_);
  auto it = books_.find(symbol);
  if (it == books_.end() || !it->second) return std::nullopt;
  BookView v = *it->second;
  auto cut = [depth](std::vector<Level>& side) {
    if (side.size() > static_cast<std::size_t>(depth)) side.resize(static_cast<std::size_t>(depth));
  };
  cut(v.bids);
  cut(v.asks);
  v.nearBps = nearBps;
  ++viewsTaken;
  lastNearBps = nearBps;
  return v;
}

// Leaves viewsTaken as it is, so a test can tell a look at the stamp from a full view.
std::optional<BookStamp> FakeVenue::bookStamp(std::string_view symbol) const {
  std::lock_guard lock(mu_);
  auto it = books_.find(symbol);
  if (it == books_.end() || !it->second) return std::nullopt;
  return BookStamp{it->second->version, it->second->updatedAt, it->second->coverageBps};
}

boost::asio::awaitable<void> FakeVenue::run(CancelPtr ctx, Sink& /*sink*/) {
  while (!ctx->cancelled()) co_await feed::sleepFor(*ctx, std::chrono::hours(1));
}

std::optional<Quote> FakeStrategy::quote(std::span<const VenueView> views,
                                         const BookView& /*merged*/) const {
  std::vector<std::string> names;
  // The names are copied into strings, so the record outlives the views passed in.
  for (const auto& v : views) names.push_back(v.venue);
  calls.push_back(std::move(names));
  return result;
}

// Time jumps at once, with no real waiting, and the wait is recorded even when ctx is already
// cancelled. A wait of 1.9 ms is listed as 1 ms, though the clock moves by all of it.
boost::asio::awaitable<bool> ScriptedClock::sleepFor(CancelContext& ctx, MonoClock::duration d) {
  waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  // Saturating, so a huge wait cannot overflow the time point.
  now_ = addSaturated(now_, d);
  co_return !ctx.cancelled();
}

}  // namespace feed::test
