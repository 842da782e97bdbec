// Order book costs: one level update, a 40-level view of a 1000-level book against the
// copy-and-sort of a hash map that a view could also be, and the decimal texts every level
// update parses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "book/book.h"
#include "util/decimal.h"

namespace feed {
namespace {

constexpr int kLevels = 1000;
constexpr int kDepth = 40;
constexpr double kBps = 25;

// Texts for a side of kLevels cent-spaced prices around 100, best first.
struct SideTexts {
  std::vector<std::string> prices, sizes;
  std::vector<TextRow> rows;
};

SideTexts makeSide(bool bids, std::mt19937_64& rng) {
  SideTexts s;
  for (int i = 0; i < kLevels; ++i) {
    long cents = bids ? 9999 - i : 10001 + i;
    s.prices.push_back(std::to_string(cents / 100) + "." +
                       std::to_string(100 + cents % 100).substr(1));
    s.sizes.push_back(std::to_string(1 + rng() % 500) + "." + std::to_string(rng() % 1000));
  }
  for (int i = 0; i < kLevels; ++i) s.rows.push_back(TextRow{{s.prices[i], s.sizes[i], {}}, 2});
  return s;
}

struct Fixture {
  std::mt19937_64 rng{1};
  SideTexts bids = makeSide(true, rng);
  SideTexts asks = makeSide(false, rng);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// What a view is defined as: each side copied out of a hash map and fully sorted, then cut;
// the near band walks each whole side twice.
struct ReferenceBook {
  std::unordered_map<double, double> bids, asks;

  static std::vector<Level> top(const std::unordered_map<double, double>& m, bool desc, int n) {
    std::vector<Level> out;
    out.reserve(m.size());
    for (const auto& [p, s] : m) out.push_back({p, s});
    if (desc) {
      std::sort(out.begin(), out.end(),
                [](const Level& a, const Level& b) { return a.price > b.price; });
    } else {
      std::sort(out.begin(), out.end(),
                [](const Level& a, const Level& b) { return a.price < b.price; });
    }
    if (out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
    return out;
  }

  double near(double bps) const {
    if (bids.empty() || asks.empty()) return 0;
    double bb = 0, ba = std::numeric_limits<double>::max();
    for (const auto& [p, s] : bids) bb = std::max(bb, p);
    for (const auto& [p, s] : asks) ba = std::min(ba, p);
    const double mid = 0.5 * (bb + ba), t = bps / 10000, lo = (1 - t) * mid, hi = (1 + t) * mid;
    double sum = 0;
    for (const auto& [p, s] : bids) sum += p >= lo ? s : 0;
    for (const auto& [p, s] : asks) sum += p <= hi ? s : 0;
    return sum;
  }

  BookView view(int depth, double bps) const {
    BookView v;
    v.bids = top(bids, true, depth);
    v.asks = top(asks, false, depth);
    v.near = near(bps);
    return v;
  }
};

void BM_BookLevelUpdate(benchmark::State& state) {
  const Fixture& f = fixture();
  OrderBook book;
  book.applySnapshot(f.bids.rows, f.asks.rows);
  // Alternately delete a level and put it back, across the whole side.
  std::vector<TextRow> del, put;
  for (int i = 0; i < kLevels; ++i) {
    del.push_back(TextRow{{f.bids.prices[i], "0", {}}, 2});
    put.push_back(f.bids.rows[i]);
  }
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = (i / 2) % kLevels;
    book.applyLevels(std::span(i % 2 == 0 ? &del[k] : &put[k], 1), {});
    ++i;
  }
}
BENCHMARK(BM_BookLevelUpdate);

void BM_BookView40(benchmark::State& state) {
  const Fixture& f = fixture();
  OrderBook book;
  book.applySnapshot(f.bids.rows, f.asks.rows);
  const double bps = static_cast<double>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(book.view(kDepth, bps));
}
// 25 bps is the default band; 10000 bps puts the whole book inside it (the worst case).
BENCHMARK(BM_BookView40)->Arg(25)->Arg(10000);

void BM_ReferenceView40(benchmark::State& state) {
  const Fixture& f = fixture();
  ReferenceBook ref;
  for (const TextRow& r : f.bids.rows) {
    auto l = parseLevel(r);
    ref.bids[l->price] = l->size;
  }
  for (const TextRow& r : f.asks.rows) {
    auto l = parseLevel(r);
    ref.asks[l->price] = l->size;
  }
  const double bps = static_cast<double>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ref.view(kDepth, bps));
}
BENCHMARK(BM_ReferenceView40)->Arg(25)->Arg(10000);

// Texts as the venues send them: prices with a fixed number of decimals, sizes with trailing
// zeros, and removals.
void BM_ParseDecimal(benchmark::State& state) {
  static constexpr std::string_view kTexts[] = {
      "67123.45",   "0.00123000",  "65000.10", "12.345",  "0",   "1.250",
      "0.00000000", "64999.9",     "3.14159",  "150.000", "0.1", "2",
      "0.000",      "98.76543210", "65001",    "0.5",
  };
  double sum = 0;
  for (auto _ : state) {
    for (std::string_view t : kTexts) sum += *parseDecimal(t);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(kTexts)));
}
BENCHMARK(BM_ParseDecimal);

}  // namespace
}  // namespace feed
