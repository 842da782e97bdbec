// Per-publication costs of the aggregation step: merging venue views and the weighted median.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "composite/strategy.h"

namespace feed {
namespace {

// A 40-level view around 100 on a cent grid; offset shifts one venue against another so that
// about half the prices meet.
BookView makeView(int offsetCents, std::mt19937_64& rng) {
  BookView v;
  for (int i = 0; i < 40; ++i) {
    v.bids.push_back({(9999 - 2 * i - offsetCents) / 100.0, 1 + static_cast<double>(rng() % 100)});
    v.asks.push_back({(10001 + 2 * i + offsetCents) / 100.0, 1 + static_cast<double>(rng() % 100)});
  }
  v.near = static_cast<double>(rng() % 50);
  return v;
}

std::vector<VenueView> makeViews(int n) {
  std::mt19937_64 rng(3);
  std::vector<VenueView> views;
  for (int k = 0; k < n; ++k)
    views.push_back({std::string(1, static_cast<char>('a' + k)), makeView(k, rng)});
  return views;
}

void BM_MergeBooksTwo40(benchmark::State& state) {
  const auto views = makeViews(2);
  for (auto _ : state) benchmark::DoNotOptimize(mergeBooks(views, 40));
}
BENCHMARK(BM_MergeBooksTwo40);

void BM_WeightedMedianQuoteThree(benchmark::State& state) {
  const auto views = makeViews(3);
  auto s = newStrategy(StrategyKind::weightedMedian, 25);
  const BookView merged = mergeBooks(views, 40);
  for (auto _ : state) benchmark::DoNotOptimize(s->quote(views, merged));
}
BENCHMARK(BM_WeightedMedianQuoteThree);

}  // namespace
}  // namespace feed
