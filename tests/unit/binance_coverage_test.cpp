// Binance books against the reach of their snapshots: a refresh starts when the top nears the
// edge, the live book publishes while it runs, and the new book takes over in one step once
// both have applied the same last diff.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/metrics.h"
#include "recording_sink.h"
#include "venues/binance/coverage.h"
#include "venues/binance/handler.h"

namespace feed {
namespace {

using test::RecordingSink;

// Prices in tenths, as text: 9999 -> "999.9".
std::string tenths(int t) { return std::to_string(t / 10) + "." + std::to_string(t % 10); }

// count levels a side in 0.1 steps from the best prices inward, size 1 each.
BinanceSnapshot snapshot(std::int64_t id, int bestBidTenths, int bestAskTenths,
                         int count = static_cast<int>(kSnapshotLevels)) {
  std::vector<std::string> texts;
  texts.reserve(2 * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) texts.push_back(tenths(bestBidTenths - i));
  for (int i = 0; i < count; ++i) texts.push_back(tenths(bestAskTenths + i));
  std::vector<TextRow> bids, asks;
  for (int i = 0; i < count; ++i) bids.push_back(TextRow{{texts[i], "1", {}}, 2});
  for (int i = 0; i < count; ++i) asks.push_back(TextRow{{texts[count + i], "1", {}}, 2});
  return BinanceSnapshot{id, OwnedRows(bids), OwnedRows(asks)};
}

// A diff removing the bids from fromTenths down to toTenths (both included), and setting the
// given bids.
std::string diff(std::int64_t U, std::int64_t u, std::int64_t pu, int fromTenths = 0,
                 int toTenths = 1, std::vector<std::pair<int, int>> setBids = {}) {
  std::string b;
  for (int t = fromTenths; t >= toTenths; --t)
    b += std::string(b.empty() ? "" : ",") + "[\"" + tenths(t) + "\",\"0\"]";
  for (auto [t, size] : setBids)
    b += std::string(b.empty() ? "" : ",") + "[\"" + tenths(t) + "\",\"" + std::to_string(size) +
         "\"]";
  return R"({"stream":"x","data":{"e":"depthUpdate","s":"BTCUSDT","U":)" + std::to_string(U) +
         R"(,"u":)" + std::to_string(u) + R"(,"pu":)" + std::to_string(pu) + R"(,"b":[)" + b +
         R"(],"a":[]}})";
}

class BinanceCoverageTest : public ::testing::Test {
 protected:
  BinanceCoverageTest() {
    cfg_.symbols = {"BTC-USD"};
    cfg_.venues = {VenueConfig{"binance_futures",
                               "wss://fstream.example",
                               "https://fapi.example",
                               {{"BTC-USD", "BTCUSDT"}}}};
    handler_ = std::make_unique<BinanceHandler>(cfg_, cfg_.venues[0]);
    state_ = handler_->state("BTC-USD");
    handler_->startSync();
    // Bids 1000.0 down to 900.1, asks 1000.1 up to 1100.0: each side reaches about 1000 bps.
    EXPECT_TRUE(handler_->applySnapshot(*state_, snapshot(10, 10000, 10001), sink_));
  }
  // The canonical symbol the message asks a snapshot for, or "".
  std::string feed(const std::string& msg) {
    std::string m = msg;
    return std::string(handler_->handle(m, sink_).fetch);
  }
  std::vector<Level> bids(int depth = 40) { return handler_->view("BTC-USD", depth, 0)->bids; }
  std::uint64_t refreshes() {
    for (const auto& [symbol, n] : metrics().coverageRefreshes())
      if (symbol == "BTC-USD") return n;
    return 0;
  }

  Config cfg_;
  std::unique_ptr<BinanceHandler> handler_;
  BinSymbol* state_ = nullptr;
  RecordingSink sink_;
};

TEST_F(BinanceCoverageTest, ARefreshTakesOverInOneStepOnceLevelWithTheLiveBook) {
  EXPECT_DOUBLE_EQ(state_->book.coverage(true).reachBps, (1000 - 900.1) / 1000 * 1e4);
  // The first diff after a snapshot bridges its update id (10); the rest follow in sequence.
  // Half the reach gone is not yet near the edge; a little more is.
  EXPECT_EQ(feed(diff(5, 20, 4, 10000, 9500)), "");
  EXPECT_EQ(feed(diff(21, 30, 20, 9499, 9450)), "BTC-USD");
  EXPECT_NE(state_->refresh, nullptr);
  // Asked once: the next diff goes to the refresh's buffer, and the live book publishes on.
  EXPECT_EQ(feed(diff(31, 40, 30, 9449, 9449, {{9300, 7}})), "");
  EXPECT_EQ(bids(2), (std::vector<Level>{{944.8, 1}, {944.7, 1}}));
  const auto before = refreshes();
  const auto version = state_->book.version();

  // The venue's snapshot reaches 1000 levels below 944.8 and was taken between the two diffs.
  ASSERT_TRUE(handler_->applySnapshot(*state_, snapshot(35, 9448, 10001), sink_));
  EXPECT_EQ(state_->refresh, nullptr);
  EXPECT_FALSE(state_->fetchQueued);
  EXPECT_EQ(refreshes(), before + 1);
  EXPECT_EQ(state_->book.version(), version + 1);
  // Levels below the old edge (900.1) are known now, and the diff after the snapshot applied.
  auto v = handler_->view("BTC-USD", 2000, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->bids.size(), 1000u);
  EXPECT_EQ(v->bids.back().price, 844.9);
  EXPECT_EQ(std::count(v->bids.begin(), v->bids.end(), Level{930.0, 7}), 1);
  EXPECT_TRUE(state_->syncer.loaded());
  EXPECT_EQ(feed(diff(41, 50, 40)), "");  // in sequence, far from the new edge
}

TEST_F(BinanceCoverageTest, ASnapshotNewerThanEveryDiffWaitsForTheDiffThatBridgesIt) {
  EXPECT_EQ(feed(diff(5, 20, 4, 10000, 9450)), "BTC-USD");
  ASSERT_TRUE(handler_->applySnapshot(*state_, snapshot(45, 9449, 10001), sink_));
  ASSERT_NE(state_->refresh, nullptr) << "no diff yet covers update 45";
  EXPECT_EQ(bids(1), (std::vector<Level>{{944.9, 1}}));
  const auto before = refreshes();
  EXPECT_EQ(feed(diff(21, 40, 20)), "");  // older than the snapshot: the live book alone
  EXPECT_NE(state_->refresh, nullptr);
  EXPECT_EQ(feed(diff(41, 50, 40, 9449, 9449)), "");
  EXPECT_EQ(state_->refresh, nullptr);
  EXPECT_EQ(refreshes(), before + 1);
  EXPECT_EQ(bids(1), (std::vector<Level>{{944.8, 1}}));
  EXPECT_EQ(handler_->view("BTC-USD", 2000, 0)->bids.size(), 999u);
}

TEST_F(BinanceCoverageTest, AGapDuringARefreshIsHealedByTheSnapshotAlreadyAskedFor) {
  EXPECT_EQ(feed(diff(5, 20, 4, 10000, 9450)), "BTC-USD");
  // The sequence breaks: the book is emptied and waits; the refresh's request, still on its way,
  // serves it, so nothing more is asked.
  EXPECT_EQ(feed(diff(31, 40, 30)), "");
  EXPECT_EQ(state_->refresh, nullptr);
  EXPECT_FALSE(handler_->view("BTC-USD", 40, 0));
  EXPECT_TRUE(handler_->applySnapshot(*state_, snapshot(35, 9449, 10001), sink_));
  EXPECT_TRUE(state_->syncer.loaded());
  EXPECT_EQ(bids(1), (std::vector<Level>{{944.9, 1}}));
  EXPECT_FALSE(state_->fetchQueued);
}

TEST_F(BinanceCoverageTest, AFailedRefreshIsDroppedWhileTheBookPublishesOn) {
  EXPECT_EQ(feed(diff(5, 20, 4, 10000, 9450)), "BTC-USD");
  EXPECT_TRUE(handler_->abandonRefresh(*state_));
  EXPECT_FALSE(state_->fetchQueued);
  EXPECT_TRUE(handler_->view("BTC-USD", 40, 0));
  // Within the symbol's interval no new one starts, however near the edge.
  EXPECT_EQ(feed(diff(21, 30, 20, 9449, 9400)), "");
  // A sync fetch is not a refresh: it goes on until the book is whole.
  handler_->startSync();
  EXPECT_FALSE(handler_->abandonRefresh(*state_));
}

TEST_F(BinanceCoverageTest, ARefreshWhoseSnapshotIsTooLongOnItsWayIsDropped) {
  EXPECT_EQ(feed(diff(5, 20, 4, 10000, 9450)), "BTC-USD");
  std::int64_t u = 20;
  for (std::size_t i = 0; i < kRefreshMaxBuffered; ++i, u += 10)
    EXPECT_EQ(feed(diff(u + 1, u + 10, u)), "");
  EXPECT_NE(state_->refresh, nullptr);
  EXPECT_EQ(feed(diff(u + 1, u + 10, u)), "");
  EXPECT_EQ(state_->refresh, nullptr);
  EXPECT_TRUE(state_->fetchQueued) << "its request is still on its way";
  // Should the request fail, nothing retries it: no book waits for it.
  EXPECT_TRUE(handler_->abandonRefresh(*state_));
  EXPECT_FALSE(state_->fetchQueued);
  // Should it come after all, it changes nothing.
  const auto version = state_->book.version();
  EXPECT_TRUE(handler_->applySnapshot(*state_, snapshot(u, 9449, 10001), sink_));
  EXPECT_EQ(state_->book.version(), version);
  EXPECT_FALSE(state_->fetchQueued);
  EXPECT_EQ(bids(1), (std::vector<Level>{{944.9, 1}}));
}

TEST_F(BinanceCoverageTest, SwitchedOffTheBookOnlyShortens) {
  handler_->setCoverageRefresh(false);
  EXPECT_EQ(feed(diff(5, 20, 4, 10000, 9006)), "");
  EXPECT_EQ(state_->refresh, nullptr);
  EXPECT_EQ(bids(40).size(), 5u) << "995 levels gone: five left inside the old edge";
  EXPECT_EQ(feed(diff(21, 30, 20, 0, 1, {{8000, 3}})), "");
  EXPECT_EQ(bids(40).size(), 5u) << "a level past the edge is not shown";
}

TEST(EdgeRuleTest, TwiceTheDepthInsideCoverageAndHalfTheReach) {
  auto rows = [](std::vector<std::string_view> prices) {
    std::vector<TextRow> out;
    for (auto p : prices) out.push_back(TextRow{{p, "1", {}}, 2});
    return out;
  };
  auto level = [](std::string_view p, std::string_view size) {
    return std::vector<TextRow>{TextRow{{p, size, {}}, 2}};
  };
  const EdgeRule rule(2);  // four levels a side must lie inside coverage
  OrderBook book;
  // Bids full (known down to 90), asks short of the five asked for (complete).
  book.applySnapshot(rows({"100", "99", "98", "97", "90"}), rows({"101", "102"}), 5);
  const auto bids = EdgeRule::arm(book, true), asks = EdgeRule::arm(book, false);
  EXPECT_FALSE(asks.bounded);
  EXPECT_DOUBLE_EQ(bids.bestPast, 90 / (1 - 0.05));  // half of the 10 % reach
  EXPECT_FALSE(rule.nearEdge(book, true, bids));
  book.applyLevels(level("89", "1"), {});  // past the edge: not counted
  book.applyLevels(level("100", "0"), {});
  book.applyLevels(level("99", "0"), {});
  EXPECT_TRUE(rule.nearEdge(book, true, bids)) << "three levels left inside";
  book.applyLevels(level("95", "1"), {});
  EXPECT_FALSE(rule.nearEdge(book, true, bids));
  for (auto gone : {"98", "97", "95"}) book.applyLevels(level(gone, "0"), {});
  for (auto added : {"94", "93", "92"}) book.applyLevels(level(added, "1"), {});
  EXPECT_TRUE(rule.nearEdge(book, true, bids)) << "best 94: a reach of 4.3 %, under half of 10 %";
  EXPECT_FALSE(rule.nearEdge(book, false, asks));
}

TEST(RefreshBudgetTest, OnePerSymbolIntervalAndABucketAcrossSymbols) {
  RefreshBudget budget;
  const MonoTime t0 = MonoTime{} + std::chrono::hours(1);
  // The same symbol again within its interval: no.
  EXPECT_TRUE(budget.take(t0, MonoTime{}));
  EXPECT_FALSE(budget.take(t0 + RefreshBudget::kSymbolInterval / 2, t0));
  // Other symbols: the rest of the burst at once, then one per refill period.
  for (int i = 1; i < RefreshBudget::kBurst; ++i) EXPECT_TRUE(budget.take(t0, MonoTime{})) << i;
  EXPECT_FALSE(budget.take(t0, MonoTime{}));
  EXPECT_FALSE(budget.take(t0 + RefreshBudget::kRefill / 2, MonoTime{}));
  EXPECT_TRUE(budget.take(t0 + RefreshBudget::kRefill, MonoTime{}));
  EXPECT_FALSE(budget.take(t0 + RefreshBudget::kRefill, MonoTime{}));
  // An hour of demand from many symbols: never more than the sustained rate plus the burst.
  int taken = 0;
  for (auto t = t0 + RefreshBudget::kRefill; t < t0 + std::chrono::hours(1);
       t += std::chrono::milliseconds(100))
    taken += budget.take(t, MonoTime{});
  EXPECT_LE(taken, 1200 + RefreshBudget::kBurst);
  EXPECT_GE(taken, 1190);
}

}  // namespace
}  // namespace feed
