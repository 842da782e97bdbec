// The reconnect loop shared by every long-lived connection, and the choice of connector by the
// venue table's kind.
#include "venue.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "metrics.h"
#include "timing.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timer.h"
#include "venue_binance.h"
#include "venue_coinbase.h"
#include "venue_table.h"

namespace feed {

namespace {

// Uniform in [0.9, 1.1): spreads the reconnects of many processes after a shared outage.
double jitterFactor() {
  static std::mt19937_64 rng{std::random_device{}()};  // the loop thread's only
  return 0.9 + 0.2 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

boost::asio::awaitable<void> runWithBackoff(CancelPtr ctx, const Config& cfg,
                                            std::string_view label, ConnectFn fn) {
  co_await runWithBackoff(std::move(ctx), cfg, label, std::move(fn), realClock());
}

boost::asio::awaitable<void> runWithBackoff(CancelPtr ctx, const Config& cfg,
                                            std::string_view labelView, ConnectFn fn,
                                            Clock& clock) {
  const std::string label(labelView);
  // Held to the longest wait the clock can express, so a huge setting waits very long (and is
  // logged as the wait it really is) instead of overflowing into no wait at all.
  const std::int64_t base = std::min(cfg.reconnectBaseMs, kMaxDurationMs);
  const std::int64_t cap = std::min(cfg.reconnectMaxMs, kMaxDurationMs);
  std::int64_t backoff = base;
  while (!ctx->cancelled()) {
    auto start = clock.now();
    Status st = co_await fn(ctx);
    if (ctx->cancelled()) co_return;
    metrics().reconnects[label].inc();
    if (clock.now() - start > kTiming.longAttempt) backoff = base;
    if (!st) log::logf("{}: {} — reconnecting in {}ms", label, st.error().text, backoff);
    const double jittered = jitterFactor() * static_cast<double>(backoff);
    const auto waitMs = jittered >= static_cast<double>(kMaxDurationMs)
                            ? kMaxDurationMs
                            : static_cast<std::int64_t>(jittered);
    co_await clock.sleepFor(*ctx, fromMillis(waitMs));  // cut short by cancel
    // The cap applies only when doubling: a base above the cap is still used for the first wait.
    backoff = backoff >= cap - backoff ? cap : backoff * 2;
  }
}

Result<std::unique_ptr<Venue>> newVenue(const Config& cfg, const VenueConfig& vc) {
  const VenueFacts* facts = venueFacts(vc.name);
  if (!facts) return Error{"unknown venue " + quote(vc.name)};
  // No default: a row added to the venue table without a connector here is a -Wswitch warning.
  switch (facts->kind) {
    case VenueKind::coinbase:
      return std::unique_ptr<Venue>(std::make_unique<CoinbaseVenue>(cfg, vc));
    case VenueKind::binanceFutures:
      return std::unique_ptr<Venue>(std::make_unique<BinanceVenue>(cfg, vc));
  }
  return Error{"unknown venue " + quote(vc.name)};  // a kind outside the enumeration
}

}  // namespace feed
