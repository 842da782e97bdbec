// The order book's state rules, its views against a copy-and-sort reference, and the decimal
// parser every venue number goes through.
#include "book/book.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>

#include "util/decimal.h"

namespace feed {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Rows built from string literals; a row's count is the number of texts given.
std::vector<TextRow> rows(std::initializer_list<std::initializer_list<std::string_view>> in) {
  std::vector<TextRow> out;
  for (auto r : in) {
    TextRow row;
    row.count = static_cast<std::uint32_t>(r.size());
    size_t i = 0;
    for (auto cell : r) {
      if (i < row.cells.size()) row.cells[i++] = cell;
    }
    out.push_back(row);
  }
  return out;
}

TEST(ParseDecimalTest, AcceptsPlainDecimalTextOnly) {
  struct Case {
    std::string_view in;
    std::optional<double> want;
  } cases[] = {
      {"1", 1},
      {"+1.5", 1.5},
      {"-3", -3},
      {"100.50", 100.5},
      {"0.00012345", 0.00012345},
      {"1e3", 1000},
      {"1.5E-2", 0.015},
      {"2e+2", 200},
      {"007", 7},
      {"5.", 5},
      {".5", 0.5},
      {"1e-400", 0},  // below the smallest double: zero, not an error
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1e999", std::nullopt},
      {"-1e999", std::nullopt},
      {"123456789e301", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"0x1p3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5x", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDecimal(c.in), c.want) << '"' << c.in << '"';
  }
  // The sign survives on zero and on underflow.
  EXPECT_TRUE(std::signbit(*parseDecimal("-0")));
  EXPECT_TRUE(std::signbit(*parseDecimal("-1e-400")));
  // Exactly the value the text names: 100.50 and 100.5 are one key.
  EXPECT_EQ(*parseDecimal("100.50"), *parseDecimal("100.5"));
  EXPECT_EQ(*parseDecimal("0.1"), 0.1);
}

// The digits-and-power shortcut must round exactly as from_chars does, on both sides of its
// limits (2^53, 10^22, 19 digits) and on random texts of every shape the grammar takes.
TEST(ParseDecimalTest, RoundsAsFromCharsBitForBit) {
  auto fromChars = [](std::string_view t) {
    const bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    double v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    EXPECT_TRUE(ec == std::errc{} && ptr == t.data() + t.size()) << t;
    return negative ? -v : v;
  };
  std::vector<std::string> texts = {"9007199254740991",
                                    "9007199254740992",
                                    "9007199254740993",
                                    "9007199254740992e22",
                                    "9007199254740993e-22",
                                    "9007199254740992e-22",
                                    "9007199254740992e-23",
                                    "1e22",
                                    "1e23",
                                    "1e-22",
                                    "1e-23",
                                    "0.1",
                                    "0.2",
                                    "0.3",
                                    "2.675",
                                    "1.005",
                                    "67123.45",
                                    "0.00123000",
                                    "-65000.10",
                                    "+0.5",
                                    "-0.0",
                                    "5.",
                                    ".5",
                                    "123.456e-3",
                                    "1e+0022",
                                    "1E-0022",
                                    "123456789012345678901",
                                    "9999999999999999999",
                                    "99999999999999999999",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "1.0000000000000000000001",
                                    "000000000000000000000000012.5",
                                    "12.50000000000000000000000000",
                                    "0.000000000000000000000001",
                                    "0.0000000000000000000000000000000000000001e40",
                                    "4.9e-324",
                                    "2.2250738585072011e-308",
                                    "1.7976931348623157e308",
                                    "8.98846567431158e307",
                                    "3.0000000000000004",
                                    "0.30000000000000004"};
  std::mt19937_64 rng(20240808);
  auto digits = [&](std::string& out, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>('0' + rng() % 10);
  };
  for (int i = 0; i < 200000; ++i) {
    std::string t;
    if (rng() % 4 == 0) t += rng() % 2 ? '-' : '+';
    const int intLen = static_cast<int>(rng() % 19), fracLen = static_cast<int>(rng() % 19);
    digits(t, intLen);
    if (fracLen > 0 || intLen == 0 || rng() % 8 == 0) t += '.';
    digits(t, fracLen);
    if (intLen + fracLen == 0) t += '7';
    if (rng() % 3 == 0) {
      t += rng() % 2 ? 'e' : 'E';
      const int e = static_cast<int>(rng() % 61) - 30;
      t += e < 0 ? "-" : rng() % 2 ? "+" : "";
      t += std::to_string(std::abs(e));
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    auto got = parseDecimal(t);
    ASSERT_TRUE(got) << t;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(fromChars(t)))
        << t << " gave " << *got;
  }
}

TEST(ParseLevelTest, RowsAndRejections) {
  struct Case {
    std::vector<TextRow> row;
    std::optional<Level> want;
  } cases[] = {
      {rows({{"100", "1"}}), Level{100, 1}},
      {rows({{"100", "0"}}), Level{100, 0}},    // size left to the caller
      {rows({{"100", "-3"}}), Level{100, -3}},  // size left to the caller
      {rows({{"100", "1", "x"}}), Level{100, 1}},
      {rows({{"100"}}), std::nullopt},
      {rows({{}}), std::nullopt},
      {rows({{"0", "1"}}), std::nullopt},
      {rows({{"-1", "1"}}), std::nullopt},
      {rows({{"abc", "1"}}), std::nullopt},
      {rows({{"100", "abc"}}), std::nullopt},
      {rows({{"100", "nan"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseLevel(c.row[0]);
    EXPECT_EQ(got, c.want) << c.row[0].cells[0] << " " << c.row[0].cells[1];
  }
}

TEST(OrderBookTest, SnapshotSkipsBadRowsAndKeepsLaterDuplicates) {
  OrderBook b;
  auto bids = rows({{"0", "1"},
                    {"-1", "1"},
                    {"99", "0"},
                    {"98"},
                    {"abc", "1"},
                    {"97", "abc"},
                    {"100", "1", "anything"},
                    {"96", "2"},
                    {"96", "5"},
                    {"95", "-1"}});
  auto asks = rows({{"101", "3"}, {"101.50", "4"}, {"101.5", "6"}});
  b.applySnapshot(bids, asks);
  auto v = b.view(10, 25);
  ASSERT_TRUE(v);
  EXPECT_THAT(v->bids, ElementsAre(Level{100, 1}, Level{96, 5}));
  EXPECT_THAT(v->asks, ElementsAre(Level{101, 3}, Level{101.5, 6}));
}

TEST(OrderBookTest, StateTable) {
  OrderBook b;
  EXPECT_FALSE(b.ready());
  EXPECT_EQ(b.version(), 0u);
  EXPECT_EQ(b.updated(), MonoTime{});

  // Not ready: changes and touches do nothing; levels apply but give no view.
  b.applyChanges(rows({{"buy", "100", "1"}}));
  b.touch();
  EXPECT_EQ(b.version(), 0u);
  EXPECT_EQ(b.updated(), MonoTime{});
  b.applyLevels(rows({{"90", "1"}}), {});
  EXPECT_EQ(b.version(), 1u);
  EXPECT_GT(b.updated(), MonoTime{});
  EXPECT_FALSE(b.ready());
  EXPECT_FALSE(b.view(10, 25));

  // An empty snapshot replaces everything and makes the book ready.
  b.applySnapshot({}, {});
  EXPECT_EQ(b.version(), 2u);
  auto v = b.view(10, 25);
  ASSERT_TRUE(v);
  EXPECT_THAT(v->bids, IsEmpty());
  EXPECT_THAT(v->asks, IsEmpty());
  EXPECT_EQ(v->near, 0);
  EXPECT_EQ(v->version, 2u);
  EXPECT_EQ(v->updatedAt, b.updated());

  // Ready: touch moves the time only.
  MonoTime before = b.updated();
  MonoTime now = monoNow();
  while (monoNow() == now) {
  }
  b.touch();
  EXPECT_GT(b.updated(), before);
  EXPECT_EQ(b.version(), 2u);

  // Level updates: any count of rows is one version step.
  b.applyLevels(rows({{"100", "1"}, {"99", "2"}, {"98", "3"}}), rows({{"101", "1"}}));
  EXPECT_EQ(b.version(), 3u);
  b.applyLevels(rows({{"100", "0"}, {"99", "-3"}, {"50", "0"}, {"bad", "1"}}), {});
  EXPECT_EQ(b.version(), 4u);
  b.applyLevels({}, {});
  EXPECT_EQ(b.version(), 5u);
  EXPECT_THAT(b.view(10, 25)->bids, ElementsAre(Level{98, 3}));

  // Reset: not ready, one more version, time kept; the view copy taken before is untouched.
  v = b.view(10, 25);
  MonoTime atReset = b.updated();
  b.reset();
  EXPECT_FALSE(b.ready());
  EXPECT_FALSE(b.view(10, 25));
  EXPECT_EQ(b.version(), 6u);
  EXPECT_EQ(b.updated(), atReset);
  EXPECT_THAT(v->bids, ElementsAre(Level{98, 3}));
  b.touch();
  EXPECT_EQ(b.updated(), atReset);

  // A snapshot after the reset shows none of the old levels.
  b.applySnapshot(rows({{"10", "1"}}), {});
  EXPECT_THAT(b.view(10, 25)->bids, ElementsAre(Level{10, 1}));
  EXPECT_THAT(b.view(10, 25)->asks, IsEmpty());
}

TEST(OrderBookTest, ChangesBySide) {
  OrderBook b;
  b.applySnapshot(rows({{"100", "1"}}), rows({{"101", "1"}}));
  const auto v0 = b.version();
  b.applyChanges(rows({{"BUY", "100", "9"},
                       {"buy", "100"},
                       {"sell", "101", "2", "extra"},
                       {"buy", "99", "4"},
                       {"sell", "102", "1"},
                       {"sell", "102", "0"},
                       {"Sell", "103", "1"},
                       {"buy", "abc", "1"}}));
  EXPECT_EQ(b.version(), v0 + 1);
  auto v = b.view(10, 25);
  EXPECT_THAT(v->bids, ElementsAre(Level{100, 1}, Level{99, 4}));
  EXPECT_THAT(v->asks, ElementsAre(Level{101, 2}));
  b.applyChanges({});  // a ready book counts even an empty change list
  EXPECT_EQ(b.version(), v0 + 2);
}

TEST(OrderBookTest, DepthAndNear) {
  OrderBook b;
  b.applySnapshot(rows({{"100", "1"}, {"99.9", "2"}, {"99", "5"}}),
                  rows({{"100.1", "3"}, {"101", "4"}}));
  auto v = b.view(1, 25);
  ASSERT_TRUE(v);
  EXPECT_THAT(v->bids, ElementsAre(Level{100, 1}));
  EXPECT_THAT(v->asks, ElementsAre(Level{100.1, 3}));
  // mid 100.05, band [99.799875, 100.300125]: the near size counts the whole book, not the view.
  EXPECT_EQ(v->near, 6);
  v = b.view(10, 25);
  EXPECT_THAT(v->bids, ElementsAre(Level{100, 1}, Level{99.9, 2}, Level{99, 5}));
  EXPECT_THAT(v->asks, ElementsAre(Level{100.1, 3}, Level{101, 4}));
  EXPECT_EQ(v->near, 6);
  EXPECT_EQ(b.view(10, 10000)->near, 15);

  b.applyLevels({}, rows({{"100.1", "0"}, {"101", "0"}}));
  EXPECT_EQ(b.view(10, 25)->near, 0);  // one-sided
  b.applySnapshot({}, rows({{"101", "1"}}));
  EXPECT_EQ(b.view(10, 25)->near, 0);
}

// One book through a script of updates: whether it is crossed, how many updates in a row it has
// been, and when that is reason enough to resynchronise.
TEST(OrderBookTest, CrossedUpdatesTable) {
  struct Step {
    const char* what;
    std::function<void(OrderBook&)> apply;
    bool crossed;
    int updates;
  };
  auto levels = [](std::vector<TextRow> bids, std::vector<TextRow> asks) {
    return [bids, asks](OrderBook& b) { b.applyLevels(bids, asks); };
  };
  const Step steps[] = {
      {"levels before any snapshot, crossed sides",
       levels(rows({{"101", "1"}}), rows({{"100", "1"}})), true, 0},
      {"a one-sided snapshot",
       [](OrderBook& b) {
         b.applySnapshot(rows({{"100", "1"}}), {});
       },
       false, 0},
      {"an ask above the bid", levels({}, rows({{"101", "1"}})), false, 0},
      // The bids go first, so the book is crossed halfway through this update, never after it.
      {"the best ask taken and a bid in its place",
       levels(rows({{"101", "1"}}), rows({{"101", "0"}, {"102", "1"}})), false, 0},
      {"a bid at the ask (locked counts)", levels(rows({{"102", "2"}}), {}), true, 1},
      {"a bid above the ask", levels(rows({{"103", "2"}}), {}), true, 2},
      {"a heartbeat is no update", [](OrderBook& b) { b.touch(); }, true, 2},
      {"a change far from the top",
       [](OrderBook& b) {
         b.applyChanges(rows({{"buy", "50", "1"}}));
       },
       true, 3},
      {"an empty update still counts", levels({}, {}), true, 4},
      {"the crossing bids go", levels(rows({{"102", "0"}, {"103", "0"}}), {}), false, 0},
      {"crossed again starts over", levels(rows({{"102.5", "1"}}), {}), true, 1},
      {"the ask side emptied", levels({}, rows({{"102", "0"}})), false, 0},
      {"a crossed snapshot counts",
       [](OrderBook& b) {
         b.applySnapshot(rows({{"100.5", "1"}}), rows({{"100.25", "1"}}));
       },
       true, 1},
      {"a reset", [](OrderBook& b) { b.reset(); }, false, 0},
      {"changes dropped while not ready",
       [](OrderBook& b) {
         b.applyChanges(rows({{"buy", "200", "1"}, {"sell", "100", "1"}}));
       },
       false, 0},
  };
  OrderBook b;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.apply(b);
    EXPECT_EQ(b.crossed(), s.crossed);
    EXPECT_EQ(b.crossedUpdates(), s.updates);
    const bool tooLong = s.updates >= kCrossedUpdatesBeforeResync;
    EXPECT_EQ(crossedTooLong(b, "BTC-USD").has_value(), tooLong);
  }
}

TEST(OrderBookTest, CrossedTooLongNamesTheBookAndItsTop) {
  OrderBook b;
  b.applySnapshot(rows({{"101", "1"}, {"99", "1"}}), rows({{"100", "1"}, {"100.5", "1"}}));
  EXPECT_FALSE(crossedTooLong(b, "BTC-USD"));  // the snapshot is the first update
  for (int n = 2; n <= kCrossedUpdatesBeforeResync; ++n) {
    EXPECT_FALSE(crossedTooLong(b, "BTC-USD")) << n;
    b.applyLevels(rows({{"98", "1"}}), {});
  }
  EXPECT_EQ(crossedTooLong(b, "BTC-USD"), "book BTC-USD crossed (bid 101 >= ask 100) for " +
                                              std::to_string(kCrossedUpdatesBeforeResync) +
                                              " updates");
  b.applyLevels(rows({{"101.25", "1"}}), rows({{"100", "0"}}));
  EXPECT_EQ(crossedTooLong(b, "ETHUSDT"), "book ETHUSDT crossed (bid 101.25 >= ask 100.5) for " +
                                              std::to_string(kCrossedUpdatesBeforeResync + 1) +
                                              " updates");
}

// The plain definition of a view: copy each side out of a hash map, sort, cut; sum the near
// band over the whole map.
struct ReferenceBook {
  std::unordered_map<double, double> bids, asks;

  static std::vector<Level> top(const std::unordered_map<double, double>& m, bool desc, int n) {
    std::vector<Level> out;
    for (auto [p, s] : m) out.push_back({p, s});
    std::sort(out.begin(), out.end(), [&](const Level& a, const Level& b) {
      return desc ? a.price > b.price : a.price < b.price;
    });
    if (out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
    return out;
  }

  bool crossed() const {
    if (bids.empty() || asks.empty()) return false;
    double bb = 0, ba = std::numeric_limits<double>::max();
    for (auto [p, s] : bids) bb = std::max(bb, p);
    for (auto [p, s] : asks) ba = std::min(ba, p);
    return bb >= ba;
  }

  double near(double bps) const {
    if (bids.empty() || asks.empty()) return 0;
    double bb = 0, ba = std::numeric_limits<double>::max();
    for (auto [p, s] : bids) bb = std::max(bb, p);
    for (auto [p, s] : asks) ba = std::min(ba, p);
    double mid = 0.5 * (bb + ba), t = bps / 10000, lo = (1 - t) * mid, hi = (1 + t) * mid;
    double sum = 0;
    for (auto [p, s] : bids) {
      if (p >= lo) sum += s;
    }
    for (auto [p, s] : asks) {
      if (p <= hi) sum += s;
    }
    return sum;
  }
};

// A snapshot of at most three levels a side: the bids came back full (known down to 98 only),
// the asks short (complete). Diffs then move the book; views show only what lies inside
// coverage, and the near size counts only that.
TEST(OrderBookTest, CoverageTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string_view>> bidDiffs, askDiffs;
    int depth;
    double bps;
    std::vector<Level> wantBids, wantAsks;
    double wantNear;
    double wantCoverageBps;  // from the mid to the bids' edge at 98
    std::size_t wantCoveredBids;
  };
  const double inf = kCompleteCoverage;
  const double edgeFromMid = (100.5 - 98) / 100.5 * 1e4;
  // clang-format off
  const std::vector<Case> cases = {
      {"as the snapshot left it", {}, {}, 10, 500,
       {{100, 1}, {99, 2}, {98, 3}}, {{101, 1}, {102, 2}}, 9, edgeFromMid, 3},
      {"a depth inside coverage", {}, {}, 2, 0,
       {{100, 1}, {99, 2}}, {{101, 1}, {102, 2}}, 0, edgeFromMid, 3},
      {"a diff beyond the edge is kept but neither shown nor counted", {{"97", "5"}}, {}, 10, 500,
       {{100, 1}, {99, 2}, {98, 3}}, {{101, 1}, {102, 2}}, 9, edgeFromMid, 3},
      {"a diff inside coverage is shown", {{"98.5", "4"}}, {}, 10, 500,
       {{100, 1}, {99, 2}, {98.5, 4}, {98, 3}}, {{101, 1}, {102, 2}}, 13, edgeFromMid, 4},
      {"a complete side grows without limit", {}, {{"150", "7"}}, 10, 0,
       {{100, 1}, {99, 2}, {98, 3}}, {{101, 1}, {102, 2}, {150, 7}}, 0, edgeFromMid, 3},
      {"the top drifts to the edge: the view shortens, never holed",
       {{"97", "5"}, {"100", "0"}, {"99", "0"}}, {}, 10, 10000,
       {{98, 3}}, {{101, 1}, {102, 2}}, 6, (99.5 - 98) / 99.5 * 1e4, 1},
      {"the top passes the edge: nothing of the side is known",
       {{"97", "5"}, {"100", "0"}, {"99", "0"}, {"98", "0"}}, {}, 10, 10000,
       {}, {{101, 1}, {102, 2}}, 3, (99 - 98) / 99.0 * 1e4, 0},
      {"an emptied side leaves no mid to measure from", {}, {{"101", "0"}, {"102", "0"}}, 10, 500,
       {{100, 1}, {99, 2}, {98, 3}}, {}, 0, inf, 3},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderBook b;
    b.applySnapshot(rows({{"100", "1"}, {"99", "2"}, {"98", "3"}}),
                    rows({{"101", "1"}, {"102", "2"}}), 3);
    auto toRows = [](const std::vector<std::vector<std::string_view>>& in) {
      std::vector<TextRow> out;
      for (const auto& r : in) out.push_back(TextRow{{r[0], r[1], {}}, 2});
      return out;
    };
    b.applyLevels(toRows(c.bidDiffs), toRows(c.askDiffs));
    auto v = b.view(c.depth, c.bps);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->bids, c.wantBids);
    EXPECT_EQ(v->asks, c.wantAsks);
    EXPECT_DOUBLE_EQ(v->near, c.wantNear);
    EXPECT_DOUBLE_EQ(v->coverageBps, c.wantCoverageBps);
    EXPECT_DOUBLE_EQ(b.stamp().coverageBps, c.wantCoverageBps);
    EXPECT_EQ(b.coverage(true).coveredSize, c.wantCoveredBids);
    EXPECT_FALSE(b.coverage(true).complete);
    EXPECT_TRUE(b.coverage(false).complete);
  }
}

TEST(OrderBookTest, CoverageComesFromEachSnapshot) {
  OrderBook b;
  // A whole book (no limit asked) is complete on both sides, as is every Coinbase book.
  b.applySnapshot(rows({{"100", "1"}, {"99", "2"}}), rows({{"101", "1"}, {"102", "2"}}));
  EXPECT_EQ(b.view(10, 25)->coverageBps, kCompleteCoverage);
  EXPECT_TRUE(b.coverage(true).complete);

  // Asked for two a side, both full: each side known down to its deepest level, the reach
  // measured from its own best price.
  b.applySnapshot(rows({{"100", "1"}, {"99", "2"}}), rows({{"101", "1"}, {"102", "2"}}), 2);
  EXPECT_DOUBLE_EQ(b.coverage(true).reachBps, 100.0);
  EXPECT_DOUBLE_EQ(b.coverage(false).reachBps, 1 / 101.0 * 1e4);
  EXPECT_DOUBLE_EQ(b.coverageBps(), (100.5 - 99) / 100.5 * 1e4);  // the nearer edge

  // A full answer of rows that are all unusable knows nothing of that side.
  b.applySnapshot(rows({{"abc", "1"}, {"99", "0"}}), rows({{"101", "1"}}), 2);
  b.applyLevels(rows({{"98", "1"}}), {});
  EXPECT_THAT(b.view(10, 25)->bids, IsEmpty());
  EXPECT_EQ(b.coverage(true).coveredSize, 0u);

  // A reset forgets the edges with the levels.
  b.reset();
  b.applyLevels(rows({{"98", "1"}}), {});
  EXPECT_TRUE(b.coverage(true).complete);

  // A book switched to another takes its levels and coverage in one update.
  OrderBook fresh;
  fresh.applySnapshot(rows({{"97", "1"}, {"96", "1"}}), rows({{"99", "1"}}), 2);
  b.applySnapshot(rows({{"100", "1"}}), rows({{"101", "1"}}));
  const auto version = b.version();
  b.switchTo(std::move(fresh));
  EXPECT_EQ(b.version(), version + 1);
  EXPECT_THAT(b.view(10, 0)->bids, ElementsAre(Level{97, 1}, Level{96, 1}));
  EXPECT_FALSE(b.coverage(true).complete);
  EXPECT_TRUE(b.coverage(false).complete);
}

TEST(OrderBookTest, ViewsMatchCopyAndSortOnRandomBooks) {
  std::mt19937_64 rng(42);
  std::vector<std::string> texts;  // owns the row texts of one call
  auto randomRows = [&](int n, double centre, bool allowDelete) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; ++i) {
      // Prices on a cent grid around the centre, so sides overlap (crossed books) and keys
      // collide; sizes in quarters, so sums are exact in any order.
      long cents = static_cast<long>(centre * 100) - 300 + static_cast<long>(rng() % 600);
      std::string price =
          std::to_string(cents / 100) + "." + std::to_string(100 + cents % 100).substr(1);
      int q = static_cast<int>(rng() % 40) - (allowDelete ? 10 : 0);
      out.emplace_back(price, std::to_string(q / 4.0));
    }
    return out;
  };
  auto toRows = [&](const std::vector<std::pair<std::string, std::string>>& in) {
    std::vector<TextRow> out;
    for (const auto& [p, s] : in) out.push_back(TextRow{{p, s, {}}, 2});
    return out;
  };
  auto applyRef = [](std::unordered_map<double, double>& m,
                     const std::vector<std::pair<std::string, std::string>>& in, bool snapshot) {
    if (snapshot) m.clear();
    for (const auto& [p, s] : in) {
      double price = std::strtod(p.c_str(), nullptr), size = std::strtod(s.c_str(), nullptr);
      if (price <= 0) continue;
      if (size > 0) {
        m[price] = size;
      } else if (!snapshot) {
        m.erase(price);
      }
    }
  };

  for (int round = 0; round < 60; ++round) {
    OrderBook book;
    ReferenceBook ref;
    const double centre = 50 + static_cast<double>(rng() % 100);
    auto sb = randomRows(static_cast<int>(rng() % 200), centre - 1, false);
    auto sa = randomRows(static_cast<int>(rng() % 200), centre + 1, false);
    book.applySnapshot(toRows(sb), toRows(sa));
    applyRef(ref.bids, sb, true);
    applyRef(ref.asks, sa, true);
    int crossedRun = ref.crossed() ? 1 : 0;
    ASSERT_EQ(book.crossedUpdates(), crossedRun) << round;
    for (int step = 0; step < 40; ++step) {
      auto ub = randomRows(static_cast<int>(rng() % 20), centre - 1, true);
      auto ua = randomRows(static_cast<int>(rng() % 20), centre + 1, true);
      book.applyLevels(toRows(ub), toRows(ua));
      applyRef(ref.bids, ub, false);
      applyRef(ref.asks, ua, false);
      const int depth = 1 + static_cast<int>(rng() % 60);
      const double bps = static_cast<double>(rng() % 400);
      auto v = book.view(depth, bps);
      ASSERT_TRUE(v);
      ASSERT_EQ(v->bids, ReferenceBook::top(ref.bids, true, depth)) << round << "/" << step;
      ASSERT_EQ(v->asks, ReferenceBook::top(ref.asks, false, depth)) << round << "/" << step;
      ASSERT_EQ(v->near, ref.near(bps)) << round << "/" << step << " bps " << bps;
      ASSERT_EQ(book.crossed(), ref.crossed()) << round << "/" << step;
      crossedRun = ref.crossed() ? crossedRun + 1 : 0;
      ASSERT_EQ(book.crossedUpdates(), crossedRun) << round << "/" << step;
    }
    // Every level, down to the deepest that an update searched for.
    auto all = book.view(1 << 20, 0);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->bids, ReferenceBook::top(ref.bids, true, 1 << 20)) << round;
    ASSERT_EQ(all->asks, ReferenceBook::top(ref.asks, false, 1 << 20)) << round;
  }
}

}  // namespace
}  // namespace feed
