// The Coinbase handler: messages applied to the books and reported to the sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "book/book.h"
#include "ops/metrics.h"
#include "recording_sink.h"
#include "util/log.h"
#include "venues/coinbase/handler.h"

namespace feed {
namespace {

using test::RecordingSink;
using ::testing::ElementsAre;

// Messages go straight into the handler without a connection. Tests then look at three places: the
// status from feed, what sink_ recorded, and the log lines in lines_.
class CoinbaseTest : public ::testing::Test {
 protected:
  CoinbaseTest() {
    cfg_.symbols = {"BTC-USD", "ETH-USD"};
    // Each pair maps a canonical symbol to the venue's product id. ETH-USD is given the different
    // id ETH-EUR so that tests can tell when the two are mixed up.
    VenueConfig vc{"coinbase",
                   "ws://127.0.0.1:1/coinbase",
                   "",
                   {{"BTC-USD", "BTC-USD"}, {"ETH-USD", "ETH-EUR"}}};
    cfg_.venues = {vc};
    venue_ = std::make_unique<CoinbaseHandler>(cfg_, vc);
    // The capture holds this fixture's address and writes to lines_, so it must be removed before
    // the fixture goes away.
    log::setCaptureForTesting([this](std::string_view l) { lines_.emplace_back(l); });
  }
  // The destructor body runs before the members are destroyed, so no log line can reach lines_
  // after its end.
  ~CoinbaseTest() override { log::setCaptureForTesting(nullptr); }

  // A true status means the connection goes on, even if the message was ignored; a false one ends
  // it. Tests that expect a message to be dropped must therefore check the book or the sink as
  // well.
  Status feed(std::string msg) { return venue_->handle(msg, sink_).status; }
  // Leaves BTC-USD with bids 100 and 99 and an ask of 101, the starting point for many tests here.
  // A failed ASSERT returns from this helper but not from the test that called it.
  void snapshot() {
    ASSERT_TRUE(feed(
        R"({"type":"snapshot","product_id":"BTC-USD","bids":[["100","1"],["99","2"]],"asks":[["101","3"]]})"));
  }

  Config cfg_;
  std::unique_ptr<CoinbaseHandler> venue_;
  RecordingSink sink_;
  std::vector<std::string> lines_;
};

TEST_F(CoinbaseTest, SnapshotMakesBookReadyAndLogs) {
  // No book can be viewed before its snapshot. A symbol that is not configured gives the same
  // empty result at the end of the test.
  EXPECT_FALSE(venue_->view("BTC-USD", 10, 25).has_value());
  snapshot();
  auto v = venue_->view("BTC-USD", 10, 25);
  ASSERT_TRUE(v.has_value());
  EXPECT_THAT(v->bids, ElementsAre(Level{100, 1}, Level{99, 2}));
  EXPECT_THAT(v->asks, ElementsAre(Level{101, 3}));
  EXPECT_THAT(lines_, ElementsAre("coinbase: book BTC-USD ready (2 bids, 1 asks)"));
  EXPECT_EQ(sink_.notifies, 1);
  EXPECT_FALSE(venue_->view("XRP-USD", 10, 25).has_value());
}

// A lost l2update would leave the book silently different from the venue's.
TEST_F(CoinbaseTest, UnreadMembersNeverCostAnUpdate) {
  snapshot();
  // Each fragment ends with a comma because it is put in front of the type member. The \xFF and
  // lone \xC3 bytes are not valid UTF-8, and the update must still be applied.
  const std::string odd[] = {
      R"("sequence":123456789012345678901234567890,)",
      R"("x":1e400,"y":[-1e400,{"z":18446744073709551616}],)",
      "\"time\":\"2021-04-17T16:43:37Z\xFF\",",  // read, but only as text
      "\"note\":\"caf\xC3 \xFF\",",
      R"("changes":[["buy","1","1"]],)",  // repeated: the last one counts
  };
  double price = 90;
  for (const auto& extra : odd) {
    SCOPED_TRACE(extra);
    // Each fragment gets its own price, 91 to 95, so a lost update cannot hide behind a level that
    // an earlier one added.
    price += 1;
    std::string p = std::to_string(static_cast<int>(price));
    ASSERT_TRUE(feed("{" + extra +
                     R"("type":"l2update","product_id":"BTC-USD","changes":[["buy",")" + p +
                     R"(","5"]]})"));
    auto v = venue_->view("BTC-USD", 20, 25);
    ASSERT_TRUE(v);
    EXPECT_NE(std::find(v->bids.begin(), v->bids.end(), Level{price, 5}), v->bids.end());
    // A bid of 1 at price 1 could come from the first changes list of the repeated case, which the
    // second list must replace.
    EXPECT_EQ(std::find(v->bids.begin(), v->bids.end(), Level{1, 1}), v->bids.end());
  }
  // Malformed text is still ignored as a whole, and a listed member of the wrong type still
  // costs the message.
  for (
      std::string bad :
      {R"({"type":"l2update","product_id":"BTC-USD","changes":[["buy","50","1"]],"x":01})",
       R"({"type":"l2update","product_id":"BTC-USD","changes":[["buy","50","1"]]}})",
       R"({"type":"l2update","product_id":"BTC-USD","changes":[["buy","50","1"]],"trade_id":1e400})"}) {
    // The status stays true for all three texts, so the missing level at 50 is the proof that the
    // message was dropped. In the last one, 1e400 stands in trade_id, a listed member, so here it
    // costs the message, unlike the same number in x above.
    ASSERT_TRUE(feed(bad));
    auto v = venue_->view("BTC-USD", 20, 25);
    EXPECT_EQ(std::find(v->bids.begin(), v->bids.end(), Level{50, 1}), v->bids.end()) << bad;
  }
}

// The early update is not kept for later, but the sink is still notified once.
TEST_F(CoinbaseTest, L2UpdateBeforeSnapshotChangesNothingButNotifies) {
  ASSERT_TRUE(feed(R"({"type":"l2update","product_id":"BTC-USD","changes":[["buy","100","1"]]})"));
  EXPECT_EQ(sink_.notifies, 1);
  EXPECT_FALSE(venue_->view("BTC-USD", 10, 25).has_value());
  snapshot();
  // A size of 0 removes the level, so the bid at 100 goes and 99 becomes the best. The new ask at
  // 100.5 must sort in front of 101.
  ASSERT_TRUE(feed(
      R"({"type":"l2update","product_id":"BTC-USD","changes":[["buy","100","0"],["sell","100.5","2"]]})"));
  auto v = venue_->view("BTC-USD", 10, 25);
  EXPECT_THAT(v->bids, ElementsAre(Level{99, 2}));
  EXPECT_THAT(v->asks, ElementsAre(Level{100.5, 2}, Level{101, 3}));
}

// The product id in a message is looked up among the venue's own ids, and the book is then viewed
// under the canonical symbol. A snapshot for "ETH-USD" matches no id and is dropped without a
// notification.
TEST_F(CoinbaseTest, NativeIdsMapToCanonicalSymbols) {
  ASSERT_TRUE(feed(R"({"type":"snapshot","product_id":"ETH-EUR","bids":[["10","1"]],"asks":[]})"));
  EXPECT_TRUE(venue_->view("ETH-USD", 10, 25).has_value());
  ASSERT_TRUE(feed(R"({"type":"snapshot","product_id":"ETH-USD","bids":[["10","1"]],"asks":[]})"));
  EXPECT_EQ(sink_.notifies, 1);  // ETH-USD is not a product this venue trades under
}

// The venue sends the maker's side, so the taker's is the opposite: "sell" becomes a buy. Just the
// exact text "buy" gives a sell; a missing side and "BUY" both fall back to buy.
TEST_F(CoinbaseTest, MatchesBecomeTradesWithTheTakersSide) {
  struct Case {
    std::string side;
    std::string want;
  } cases[] = {{R"("side":"sell",)", "buy"},
               {R"("side":"buy",)", "sell"},
               {"", "buy"},
               {R"("side":"BUY",)", "buy"}};
  for (const auto& c : cases) {
    // Trades pile up in the sink, and the size check below expects one per case.
    sink_.trades.clear();
    ASSERT_TRUE(feed(
        R"({"type":"match",)" + c.side +
        R"("product_id":"BTC-USD","trade_id":12345,"price":"65000.5","size":"0.01","time":"2021-04-17T16:43:37.123456789Z"})"));
    ASSERT_EQ(sink_.trades.size(), 1u) << c.side;
    const Trade& t = sink_.trades[0];
    EXPECT_EQ(t.side, c.want);
    EXPECT_EQ(t.venue, "coinbase");
    EXPECT_EQ(t.symbol, "BTC-USD");
    EXPECT_EQ(t.id, "12345");
    EXPECT_EQ(t.price, 65000.5);
    EXPECT_EQ(t.size, 0.01);
    // All nine fractional digits of the venue's time survive into the trade.
    EXPECT_EQ(t.ts, 1618677817123456789);
  }
  // Trades do not change a book, so none of the four messages wakes the aggregator.
  EXPECT_EQ(sink_.notifies, 0);
}

// The texts fail at different stages: a zero, negative or unreadable number, an unknown product,
// or a message that does not decode. None of them ends the connection.
TEST_F(CoinbaseTest, TradesThatAreNotReported) {
  const char* msgs[] = {
      R"({"type":"match","product_id":"BTC-USD","price":"0","size":"1"})",
      R"({"type":"match","product_id":"BTC-USD","price":"1","size":"-1"})",
      R"({"type":"match","product_id":"BTC-USD","price":"abc","size":"1"})",
      R"({"type":"match","product_id":"XRP-USD","price":"1","size":"1"})",
      R"({"type":"match","product_id":"BTC-USD","trade_id":"12","price":"1","size":"1"})",
      R"({"type":"match","product_id":"BTC-USD","trade_id":1.5,"price":"1","size":"1"})",
      R"({"type":"match","product_id":"BTC-USD","price":1,"size":"1"})",
      R"(["match"])",
      R"({"type":"match",)",
  };
  for (const char* m : msgs) EXPECT_TRUE(feed(m)) << m;
  EXPECT_TRUE(sink_.trades.empty());
}

// The first message has no trade id and an unreadable time; the second has a null id and no time.
// Both must come out with id "0" and the time of receipt, so null and absent are treated alike.
TEST_F(CoinbaseTest, LastMatchAndMissingFieldsUseDefaults) {
  auto before = wallNanos();
  ASSERT_TRUE(feed(
      R"({"type":"last_match","product_id":"BTC-USD","price":"1","size":"2","time":"yesterday"})"));
  ASSERT_TRUE(
      feed(R"({"type":"match","product_id":"BTC-USD","price":"1","size":"2","trade_id":null})"));
  ASSERT_EQ(sink_.trades.size(), 2u);
  for (const auto& t : sink_.trades) {
    EXPECT_EQ(t.id, "0");
    EXPECT_GE(t.ts, before);  // receipt time
  }
}

// An empty volume, a missing one and one for an unknown product are skipped rather than reported
// as 0, which leaves one entry from four messages.
TEST_F(CoinbaseTest, TickerReportsVolumeOnlyWhenItParses) {
  ASSERT_TRUE(feed(R"({"type":"ticker","product_id":"BTC-USD","volume_24h":"1234.5"})"));
  ASSERT_TRUE(feed(R"({"type":"ticker","product_id":"BTC-USD","volume_24h":""})"));
  ASSERT_TRUE(feed(R"({"type":"ticker","product_id":"BTC-USD"})"));
  ASSERT_TRUE(feed(R"({"type":"ticker","product_id":"XRP-USD","volume_24h":"1"})"));
  ASSERT_EQ(sink_.volumes.size(), 1u);
  EXPECT_EQ(sink_.volumes[0],
            std::make_tuple(std::string("coinbase"), std::string("BTC-USD"), 1234.5));
  EXPECT_EQ(sink_.notifies, 0);
}

// A touched book may be fresh again after going stale: the aggregator is told so.
TEST_F(CoinbaseTest, HeartbeatTouchesAndNotifiesOnlyAReadyBook) {
  // Without a snapshot there is nothing to refresh, so the heartbeat neither creates a book nor
  // notifies.
  ASSERT_TRUE(feed(R"({"type":"heartbeat","product_id":"BTC-USD"})"));
  EXPECT_FALSE(venue_->view("BTC-USD", 1, 25).has_value());
  EXPECT_EQ(sink_.notifies, 0);
  snapshot();
  auto before = venue_->view("BTC-USD", 1, 25);
  const int notifies = sink_.notifies;
  ASSERT_TRUE(feed(R"({"type":"heartbeat","product_id":"BTC-USD"})"));
  auto after = venue_->view("BTC-USD", 1, 25);
  // The version stays the same because no level changed; what a heartbeat moves is the update
  // time. That check allows equality, since the clock may not advance between two quick calls.
  EXPECT_EQ(after->version, before->version);
  EXPECT_GE(after->updatedAt, before->updatedAt);
  EXPECT_EQ(sink_.notifies, notifies + 1);
}

// The error is handled before the product matters: "nope" is not configured, and the status still
// fails with the venue's own message in its text.
TEST_F(CoinbaseTest, ErrorEndsTheConnectionWhateverTheProduct) {
  auto st = feed(R"({"type":"error","message":"Failed to subscribe","product_id":"nope"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "server error: Failed to subscribe");
}

// Level2 has no sequence numbers: a book that stays crossed has missed an update, and the
// connection ends so that a new subscription brings fresh snapshots.
TEST_F(CoinbaseTest, BookThatStaysCrossedEndsTheConnection) {
  snapshot();  // bids 100, 99; ask 101
  // The counter belongs to the process, not to this fixture, so the test compares it with its
  // value beforehand instead of with 0.
  const auto crossedBefore = metrics().venue(VenueKind::coinbase).crossedResyncs.value();
  auto change = [&](std::string_view side, std::string_view price, std::string_view size) {
    return feed(R"({"type":"l2update","product_id":"BTC-USD","changes":[[")" + std::string(side) +
                R"(",")" + std::string(price) + R"(",")" + std::string(size) + R"("]]})");
  };
  // Another product's updates and the venue's heartbeats do not count.
  ASSERT_TRUE(change("buy", "101", "1"));
  // The buy at 101 meets the ask at 101, which already counts as crossed, and is update 1. The
  // loop adds updates 2 to the limit less one, each a buy at 98 that leaves the best prices alone.
  // The heartbeats and ETH-EUR snapshots between them must neither advance nor reset the count.
  for (int i = 2; i < kCrossedUpdatesBeforeResync; ++i) {
    ASSERT_TRUE(feed(R"({"type":"heartbeat","product_id":"BTC-USD"})"));
    ASSERT_TRUE(feed(R"({"type":"snapshot","product_id":"ETH-EUR","bids":[],"asks":[]})"));
    ASSERT_TRUE(change("buy", "98", "1")) << i;
  }
  const int notifiesBefore = sink_.notifies;
  // This is the update that reaches the limit. An ask at 105 leaves 101 as the best, so the book
  // is still crossed and the status fails.
  auto st = change("sell", "105", "1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "book BTC-USD crossed (bid 101 >= ask 101) for " +
                                 std::to_string(kCrossedUpdatesBeforeResync) + " updates");
  EXPECT_EQ(metrics().venue(VenueKind::coinbase).crossedResyncs.value(), crossedBefore + 1);
  // The wrong book is dropped at once rather than published until the new snapshot.
  EXPECT_FALSE(venue_->view("BTC-USD", 10, 25).has_value());
  EXPECT_EQ(sink_.notifies, notifiesBefore + 2);
  // The ETH-USD book, made ready in the loop, must survive: just the crossed book is dropped.
  EXPECT_TRUE(venue_->view("ETH-USD", 10, 25).has_value());
}

TEST_F(CoinbaseTest, MalformedMessagesAreIgnoredAndTheBookGoesOn) {
  snapshot();
  const char* msgs[] = {"not json", "",
                        R"({"type":"l2update","product_id":"BTC-USD","changes":"x"})",
                        R"({"type":"l2update","product_id":"BTC-USD","changes":[["buy","99",5]]})",
                        R"({"type":"snapshot","product_id":"BTC-USD","bids":[[1,2]],"asks":[]})"};
  // The last text is a snapshot whose prices are numbers. It fails to decode, and the book must
  // keep its old levels instead of being emptied.
  for (const char* m : msgs) EXPECT_TRUE(feed(m)) << m;
  // A good update after the bad ones shows that the handler still works. It removes the one ask,
  // and a book with an empty side can still be viewed.
  ASSERT_TRUE(feed(R"({"type":"l2update","product_id":"BTC-USD","changes":[["sell","101","0"]]})"));
  auto v = venue_->view("BTC-USD", 10, 25);
  EXPECT_THAT(v->bids, ElementsAre(Level{100, 1}, Level{99, 2}));
  EXPECT_TRUE(v->asks.empty());
  EXPECT_THAT(lines_, ElementsAre("coinbase: book BTC-USD ready (2 bids, 1 asks)"));
}

// The whole message is compared as text, so the order of its members counts. The order of the
// product ids is not fixed, and both are accepted. They are the venue's ids, hence ETH-EUR and not
// ETH-USD.
TEST_F(CoinbaseTest, SubscribeMessageMembersInOrder) {
  auto msg = venue_->subscribeMessage();
  EXPECT_THAT(
      msg,
      ::testing::AnyOf(
          R"({"channels":["level2_batch","ticker","matches","heartbeat"],"product_ids":["BTC-USD","ETH-EUR"],"type":"subscribe"})",
          R"({"channels":["level2_batch","ticker","matches","heartbeat"],"product_ids":["ETH-EUR","BTC-USD"],"type":"subscribe"})"));
}

}  // namespace
}  // namespace feed
