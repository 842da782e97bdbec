// The two quote strategies (weighted median of venue tops, mid of the merged top) and the merge
// of venue views into one composite book.
#include "composite/strategy.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>

#include "util/text.h"

namespace feed {
namespace {

class WeightedMedian final : public Strategy {
 public:
  explicit WeightedMedian(double depthBps) : depthBps_(depthBps) {}

  std::string_view name() const override { return "weighted_median"; }

  // The band (depthBps_) is not read here: it already shaped each view's near size when the
  // view was taken.
  std::optional<Quote> quote(std::span<const VenueView> views,
                             const BookView& /*merged*/) const override {
    std::vector<double> mids, bids, asks, weights;
    mids.reserve(views.size());
    bids.reserve(views.size());
    asks.reserve(views.size());
    weights.reserve(views.size());
    for (const VenueView& v : views) {
      if (v.book.bids.empty() || v.book.asks.empty()) continue;
      double bb = v.book.bids.front().price;
      double ba = v.book.asks.front().price;
      mids.push_back((bb + ba) * 0.5);
      bids.push_back(bb);
      asks.push_back(ba);
      weights.push_back(v.book.near <= 0 ? 1.0 : v.book.near);
    }
    if (mids.empty()) return std::nullopt;
    return Quote{weightedMedianOf(mids, weights), weightedMedianOf(bids, weights),
                 weightedMedianOf(asks, weights)};
  }

 private:
  [[maybe_unused]] double depthBps_;
};

class MergeStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "merge"; }

  std::optional<Quote> quote(std::span<const VenueView> /*views*/,
                             const BookView& merged) const override {
    if (merged.bids.empty() || merged.asks.empty()) return std::nullopt;
    double bid = merged.bids.front().price;
    double ask = merged.asks.front().price;
    return Quote{(bid + ask) * 0.5, bid, ask};
  }
};

// True when every side is ordered best first (ties allowed), which is how book views come, and
// holds no NaN price (books never store one; the general road below leaves them out).
template <class Better>
bool sidesOrdered(std::span<const std::span<const Level>> sides, Better better) {
  for (auto side : sides) {
    for (size_t i = 0; i < side.size(); ++i) {
      if (std::isnan(side[i].price)) return false;
      if (i > 0 && better(side[i].price, side[i - 1].price)) return false;
    }
  }
  return true;
}

// Sums sizes at equal prices and keeps the best `depth` prices. Sizes at one price are added in
// view order, then level order, starting from 0, so the sums round exactly as a price-keyed map
// filled in that order would.
template <class Better>
std::vector<Level> mergeSide(std::span<const std::span<const Level>> sides, int depth,
                             Better better) {
  std::vector<Level> out;
  if (depth <= 0) return out;
  if (!sidesOrdered(sides, better)) {
    // Not the shape views have; take the general road: a stable sort keeps the adding order.
    std::vector<Level> all;
    for (auto side : sides) {
      for (const Level& l : side) {
        if (!std::isnan(l.price)) all.push_back(l);
      }
    }
    std::stable_sort(all.begin(), all.end(),
                     [&](const Level& a, const Level& b) { return better(a.price, b.price); });
    for (const Level& l : all) {
      if (!out.empty() && out.back().price == l.price) {
        out.back().size += l.size;
      } else {
        if (out.size() == static_cast<size_t>(depth)) break;
        out.push_back({l.price, 0.0 + l.size});
      }
    }
    return out;
  }
  // k-way merge over the heads; k is the number of venues, so a linear scan of heads is cheapest.
  std::vector<size_t> pos(sides.size(), 0);
  out.reserve(static_cast<size_t>(depth));
  while (out.size() < static_cast<size_t>(depth)) {
    bool any = false;
    double best = 0;
    for (size_t k = 0; k < sides.size(); ++k) {
      if (pos[k] == sides[k].size()) continue;
      double p = sides[k][pos[k]].price;
      if (!any || better(p, best)) best = p;
      any = true;
    }
    if (!any) break;
    double size = 0;
    for (size_t k = 0; k < sides.size(); ++k) {
      while (pos[k] < sides[k].size() && sides[k][pos[k]].price == best) {
        size += sides[k][pos[k]].size;
        ++pos[k];
      }
    }
    out.push_back({best, size});
  }
  return out;
}

}  // namespace

std::unique_ptr<Strategy> newStrategy(StrategyKind kind, double depthBps) {
  // No default: a kind without a strategy here is a -Wswitch warning.
  switch (kind) {
    case StrategyKind::merge:
      return std::make_unique<MergeStrategy>();
    case StrategyKind::weightedMedian:
      break;
  }
  return std::make_unique<WeightedMedian>(depthBps);
}

double weightedMedianOf(std::span<const double> vals, std::span<const double> weights) {
  const size_t n = vals.size();
  if (n == 1) return vals[0];
  double total = 0;
  for (double w : weights) total += w;
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), size_t{0});
  // Equal values keep list order (the order of the views).
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return vals[a] < vals[b]; });
  double cum = 0, prevP = 0, prevV = 0;
  for (size_t k = 0; k < n; ++k) {
    const double w = weights[idx[k]];
    const double v = vals[idx[k]];
    const double p = (0.5 * w + cum) / total;
    if (p >= 0.5) {
      if (k == 0 || p == prevP) return v;
      return ((v - prevV) * (0.5 - prevP)) / (p - prevP) + prevV;
    }
    cum = w + cum;
    prevP = p;
    prevV = v;
  }
  return prevV;
}

BookView mergeBooks(std::span<const VenueView> views, int depth) {
  std::vector<std::span<const Level>> bids, asks;
  bids.reserve(views.size());
  asks.reserve(views.size());
  for (const VenueView& v : views) {
    bids.emplace_back(v.book.bids);
    asks.emplace_back(v.book.asks);
  }
  BookView out;
  out.bids = mergeSide<std::greater<double>>(bids, depth, std::greater<double>{});
  out.asks = mergeSide<std::less<double>>(asks, depth, std::less<double>{});
  return out;
}

}  // namespace feed
