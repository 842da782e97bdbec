// Composite quotes and the merge of venue books.
#include "composite/strategy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_map>

namespace feed {
namespace {

using ::testing::ElementsAre;

BookView book(std::vector<Level> bids, std::vector<Level> asks, double near = 0) {
  BookView b;
  b.bids = std::move(bids);
  b.asks = std::move(asks);
  b.near = near;
  return b;
}

VenueView venue(std::string name, BookView b) { return VenueView{std::move(name), std::move(b)}; }

// A view whose mid is `mid` (bid mid-0.5, ask mid+0.5) and whose near size is `near`.
VenueView midView(double mid, double near) {
  return venue("v", book({{mid - 0.5, 1}}, {{mid + 0.5, 1}}, near));
}

TEST(NewStrategyTest, NamesAndBands) {
  struct Case {
    std::string name;
    double bps;
    std::string wantName;  // empty: an error is expected
    std::string wantErr;
  } cases[] = {
      {"merge", 0, "merge", ""},
      {"merge", -5, "merge", ""},
      {"weighted_median", 25, "weighted_median", ""},
      {"weighted_median", 0, "", "`strategy_depth_bps` must be > 0"},
      {"weighted_median", -1, "", "`strategy_depth_bps` must be > 0"},
      {"weighted_median", std::nan(""), "", "`strategy_depth_bps` must be > 0"},
      {"Merge", 25, "", "unknown strategy \"Merge\" (want weighted_median or merge)"},
      {" merge", 25, "", "unknown strategy \" merge\" (want weighted_median or merge)"},
      {"", 25, "", "unknown strategy \"\" (want weighted_median or merge)"},
      {"a\tb", 25, "", "unknown strategy \"a\\tb\" (want weighted_median or merge)"},
  };
  for (const auto& c : cases) {
    auto kind = strategyKind(c.name, c.bps);
    if (c.wantName.empty()) {
      ASSERT_FALSE(kind.ok()) << c.name;
      EXPECT_EQ(kind.error().text, c.wantErr);
    } else {
      ASSERT_TRUE(kind.ok()) << c.name << ": " << kind.error().text;
      EXPECT_EQ(newStrategy(*kind, c.bps)->name(), c.wantName);
    }
  }
}

TEST(WeightedMedianOfTest, InterpolatesAtHalfTheWeight) {
  struct Case {
    std::vector<double> vals, weights;
    double want;
  } cases[] = {
      {{42}, {7}, 42},
      {{100, 101}, {1, 3}, 100.75},
      {{100, 101}, {10, 1}, 100 + (0.5 - 5.0 / 11) / (10.5 / 11 - 5.0 / 11)},
      {{101, 100}, {3, 1}, 100.75},  // order of the input does not matter
      {{100, 102}, {1, 1}, 101},
      {{3, 1, 2}, {1, 1, 1}, 2},
      {{5, 1}, {1, 1000}, 1 + 4 * (0.5 - 500.0 / 1001) / (1000.5 / 1001 - 500.0 / 1001)},
      {{5, 1}, {0, 1}, 1},  // the smallest value holds all the weight: no interpolation
      {{1, 2, 3}, {1, 1, 0}, 1.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(weightedMedianOf(c.vals, c.weights), c.want)
        << ::testing::PrintToString(c.vals) << " " << ::testing::PrintToString(c.weights);
  }
  // 100.0909...: checked against the literal too, not only the formula above.
  EXPECT_NEAR(weightedMedianOf(std::vector<double>{100, 101}, std::vector<double>{10, 1}),
              100.090909090909, 1e-9);
}

TEST(WeightedMedianStrategyTest, BlendsVenueTops) {
  auto s = newStrategy(StrategyKind::weightedMedian, 25);
  const Strategy& wm = *s;
  const BookView none;

  {  // One usable view: its own mid, bid and ask.
    std::vector<VenueView> v{venue("a", book({{99, 1}}, {{101, 2}}, 3))};
    auto q = wm.quote(v, none);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->price, 100);
    EXPECT_EQ(q->bid, 99);
    EXPECT_EQ(q->ask, 101);
  }
  {  // Equal weights: plain averages of each of mid, bid and ask.
    std::vector<VenueView> v{venue("a", book({{99, 1}}, {{101, 1}}, 2)),
                             venue("b", book({{100, 1}}, {{104, 1}}, 2))};
    auto q = wm.quote(v, none);
    ASSERT_TRUE(q);
    EXPECT_DOUBLE_EQ(q->price, 101);
    EXPECT_DOUBLE_EQ(q->bid, 99.5);
    EXPECT_DOUBLE_EQ(q->ask, 102.5);
  }
  {  // Three equal weights: the middle values.
    std::vector<VenueView> v{midView(103, 1), midView(100, 1), midView(101, 1)};
    auto q = wm.quote(v, none);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->price, 101);
    EXPECT_EQ(q->bid, 100.5);
    EXPECT_EQ(q->ask, 101.5);
  }
  {  // Near 0 and a negative near both weigh 1, so 100 (w 1) and 101 (w 3) give 100.75.
    std::vector<VenueView> v{midView(100, 0), midView(101, 3)};
    auto q = wm.quote(v, none);
    ASSERT_TRUE(q);
    EXPECT_DOUBLE_EQ(q->price, 100.75);
    v[0].book.near = -2;
    EXPECT_DOUBLE_EQ(wm.quote(v, none)->price, 100.75);
  }
  {  // A one-sided view is left out; alone it gives no quote.
    std::vector<VenueView> v{venue("a", book({{99, 1}}, {}, 5)), midView(200, 1)};
    auto q = wm.quote(v, none);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->price, 200);
    v.pop_back();
    EXPECT_FALSE(wm.quote(v, none));
    EXPECT_FALSE(wm.quote({}, none));
  }
}

TEST(MergeStrategyTest, MidOfMergedTop) {
  auto s = newStrategy(StrategyKind::merge, 0);
  auto q = s->quote({}, book({{100, 1}, {99, 1}}, {{100.2, 1}}));
  ASSERT_TRUE(q);
  EXPECT_DOUBLE_EQ(q->price, 100.1);
  EXPECT_EQ(q->bid, 100);
  EXPECT_EQ(q->ask, 100.2);
  // Crossed is returned as is.
  q = s->quote({}, book({{101, 1}}, {{100, 1}}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->bid, 101);
  EXPECT_EQ(q->ask, 100);
  EXPECT_FALSE(s->quote({}, book({{100, 1}}, {})));
  EXPECT_FALSE(s->quote({}, book({}, {{100, 1}})));
}

TEST(MergeBooksTest, SumsEqualPricesAndCutsToDepth) {
  BookView a = book({{100, 1}, {99, 2}}, {{101, 1}, {102, 4}}, 7);
  a.version = 9;
  a.updatedAt = monoNow();
  std::vector<VenueView> v{venue("a", a), venue("b", book({{100, 0.5}, {98, 1}}, {{101.5, 2}}))};

  BookView m = mergeBooks(v, 3);
  EXPECT_THAT(m.bids, ElementsAre(Level{100, 1.5}, Level{99, 2}, Level{98, 1}));
  EXPECT_THAT(m.asks, ElementsAre(Level{101, 1}, Level{101.5, 2}, Level{102, 4}));
  EXPECT_EQ(m.near, 0);
  EXPECT_EQ(m.version, 0u);
  EXPECT_EQ(m.updatedAt, MonoTime{});

  EXPECT_THAT(mergeBooks(v, 2).bids, ElementsAre(Level{100, 1.5}, Level{99, 2}));
  EXPECT_THAT(mergeBooks(v, 10).bids, ElementsAre(Level{100, 1.5}, Level{99, 2}, Level{98, 1}));
  EXPECT_TRUE(mergeBooks(v, 0).bids.empty());
  EXPECT_TRUE(mergeBooks({}, 5).asks.empty());
}

// The merge must give what summing into a price-keyed map in view order and sorting gives,
// rounding included; prices collide often and sizes are not exactly representable.
std::vector<Level> referenceSide(const std::vector<VenueView>& views, bool bids, int depth) {
  std::unordered_map<double, double> m;
  for (const auto& v : views) {
    for (const Level& l : bids ? v.book.bids : v.book.asks) m[l.price] += l.size;
  }
  std::vector<Level> out;
  for (auto [p, s] : m) out.push_back({p, s});
  std::sort(out.begin(), out.end(), [&](const Level& a, const Level& b) {
    return bids ? a.price > b.price : a.price < b.price;
  });
  if (out.size() > static_cast<size_t>(depth)) out.resize(static_cast<size_t>(depth));
  return out;
}

TEST(MergeBooksTest, MatchesMapAndSortOnRandomViews) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    int nViews = static_cast<int>(rng() % 4);
    int depth = static_cast<int>(rng() % 12);
    bool shuffled = round % 5 == 0;  // not ordered best first: the general road
    std::vector<VenueView> views;
    for (int k = 0; k < nViews; ++k) {
      BookView b;
      for (int side = 0; side < 2; ++side) {
        std::vector<double> prices;
        int n = static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) {
          double p = 100 + (side == 0 ? -1.0 : 1.0) * static_cast<double>(rng() % 15) * 0.1;
          if (std::find(prices.begin(), prices.end(), p) == prices.end()) prices.push_back(p);
        }
        std::sort(prices.begin(), prices.end());
        if (side == 0) std::reverse(prices.begin(), prices.end());
        if (shuffled) std::shuffle(prices.begin(), prices.end(), rng);
        auto& out = side == 0 ? b.bids : b.asks;
        for (double p : prices) out.push_back({p, static_cast<double>(rng() % 1000) * 0.013});
      }
      views.push_back(venue("v", std::move(b)));
    }
    BookView m = mergeBooks(views, depth);
    EXPECT_EQ(m.bids, referenceSide(views, true, depth)) << "round " << round;
    EXPECT_EQ(m.asks, referenceSide(views, false, depth)) << "round " << round;
  }
}

}  // namespace
}  // namespace feed
