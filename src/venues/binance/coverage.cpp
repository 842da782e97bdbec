// The request budget of coverage refreshes.
#include "venues/binance/coverage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace feed {
namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

EdgeRule::Trigger EdgeRule::arm(const OrderBook& book, bool bids) {
  const BookSide& side = book.side(bids);
  const auto edge = side.edge();
  if (!edge) return {};
  if (side.empty() || !side.covers(side.bestPrice())) return {true, bids ? kInf : -kInf};
  // Half the snapshot's reach, as a share of the best price: r = (best - edge) / best / 2 for
  // bids. Near the edge once (best - edge) / best < r, that is once best < edge / (1 - r); the
  // same for asks with the signs turned.
  const double best = side.bestPrice();
  const double r = 0.5 * std::abs(best - *edge) / best;
  return {true, bids ? *edge / (1 - r) : *edge / (1 + r)};
}

bool EdgeRule::nearEdge(const OrderBook& book, bool bids, const Trigger& t) const {
  if (!t.bounded) return false;
  const BookSide& side = book.side(bids);
  if (!side.coversTop(levels_) || side.empty()) return true;
  return bids ? side.bestPrice() < t.bestPast : side.bestPrice() > t.bestPast;
}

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
