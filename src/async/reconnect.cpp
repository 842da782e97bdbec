// The reconnect loop shared by every long-lived connection.
#include "async/reconnect.h"

#include <algorithm>
#include <random>
#include <string>

#include "util/log.h"

namespace feed {
namespace {

// Uniform in [0.9, 1.1): spreads the reconnects of many processes after a shared outage.
double jitterFactor() {
  static std::mt19937_64 rng{std::random_device{}()};  // the loop thread's only
  return 0.9 + 0.2 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

boost::asio::awaitable<void> runWithBackoff(CancelPtr ctx, Backoff policy,
                                            std::string_view labelView, Counter& reconnects,
                                            ConnectFn fn, Clock& clock) {
  const std::string label(labelView);
  // Held to the longest wait the clock can express, so a huge setting waits very long (and is
  // logged as the wait it really is) instead of overflowing into no wait at all.
  const std::int64_t base = std::min(policy.baseMs, kMaxDurationMs);
  const std::int64_t cap = std::min(policy.maxMs, kMaxDurationMs);
  std::int64_t backoff = base;
  while (!ctx->cancelled()) {
    auto start = clock.now();
    Status st = co_await fn(ctx);
    if (ctx->cancelled()) co_return;
    reconnects.inc();
    if (clock.now() - start > policy.resetAfter) backoff = base;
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

}  // namespace feed
