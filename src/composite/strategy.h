// Composite quotes over the venues' views, and the merge of their books into one.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "book/types.h"
#include "config/config.h"

namespace feed {

struct Quote {
  double price = 0;
  double bid = 0;
  double ask = 0;
};

class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual std::string_view name() const = 0;
  // nullopt when no quote can be formed.
  virtual std::optional<Quote> quote(std::span<const VenueView> views,
                                     const BookView& merged) const = 0;
};

// The strategy of a validated configuration (see strategyKind).
std::unique_ptr<Strategy> newStrategy(StrategyKind kind, double depthBps);

// The weighted median with linear interpolation; vals and weights are non-empty, equal length.
double weightedMedianOf(std::span<const double> vals, std::span<const double> weights);

// Sizes at equal prices summed across venues, each side cut to depth levels.
BookView mergeBooks(std::span<const VenueView> views, int depth);

}  // namespace feed
