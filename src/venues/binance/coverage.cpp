// The request budget of coverage refreshes.
#include "venues/binance/coverage.h"

#include <algorithm>
#include <chrono>

namespace feed {

void RefreshBudget::refill(MonoTime now) {
  if (refilledAt_ == MonoTime{}) {
    refilledAt_ = now;
    return;
  }
  const double gained =
      std::chrono::duration<double>(now - refilledAt_) / std::chrono::duration<double>(kRefill);
  if (gained <= 0) return;
  tokens_ = std::min<double>(kBurst, tokens_ + gained);
  refilledAt_ = now;
}

bool RefreshBudget::take(MonoTime now, MonoTime lastStart) {
  if (lastStart != MonoTime{} && now - lastStart < kSymbolInterval) return false;
  refill(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace feed
