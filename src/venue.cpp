// The reconnect loop shared by every long-lived connection, and the choice of connector by name.
#include "venue.h"

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "metrics.h"
#include "util/log.h"
#include "venue_binance.h"
#include "venue_coinbase.h"
#include "util/text.h"
#include "util/timer.h"

namespace feed {

namespace {

constexpr auto kLongAttempt = std::chrono::milliseconds(10000);

// Uniform in [0.9, 1.1): spreads the reconnects of many processes after a shared outage.
double jitterFactor() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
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
  std::int64_t backoff = cfg.reconnectBaseMs;
  while (!ctx->cancelled()) {
    auto start = clock.now();
    Status st = co_await fn(ctx);
    if (ctx->cancelled()) co_return;
    metrics().reconnects[label].inc();
    if (clock.now() - start > kLongAttempt) backoff = cfg.reconnectBaseMs;
    if (!st) log::logf("{}: {} — reconnecting in {}ms", label, st.error().text, backoff);
    auto waitMs = static_cast<std::int64_t>(jitterFactor() * static_cast<double>(backoff));
    co_await clock.sleepFor(*ctx, std::chrono::milliseconds(waitMs));  // cut short by cancel
    // The cap applies only when doubling: a base above the cap is still used for the first wait.
    backoff = backoff >= cfg.reconnectMaxMs - backoff ? cfg.reconnectMaxMs : backoff * 2;
  }
}

Result<std::unique_ptr<Venue>> newVenue(const Config& cfg, const VenueConfig& vc) {
  if (vc.name == "coinbase") return std::unique_ptr<Venue>(std::make_unique<CoinbaseVenue>(cfg, vc));
  if (vc.name == "binance_futures") {
    return std::unique_ptr<Venue>(std::make_unique<BinanceVenue>(cfg, vc));
  }
  return Error{"unknown venue " + quote(vc.name)};
}

}  // namespace feed
