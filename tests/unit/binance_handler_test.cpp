// The Binance handler: its URLs, and messages applied to the synchronisers, books and sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "book/book.h"
#include "ops/metrics.h"
#include "recording_sink.h"
#include "util/log.h"
#include "venues/binance/handler.h"
#include "venues/binance/sync.h"

namespace feed {
namespace {

using test::RecordingSink;
using ::testing::AnyOf;
using ::testing::ElementsAre;

Config twoSymbols(std::string wsUrl = "wss://fstream.example",
                  std::string restUrl = "https://fapi.example") {
  Config cfg;
  cfg.symbols = {"BTC-USD", "ETH-USD"};
  cfg.venues = {VenueConfig{"binance_futures",
                            std::move(wsUrl),
                            std::move(restUrl),
                            {{"BTC-USD", "btcusdt"}, {"ETH-USD", "ETHUSDT"}}}};
  return cfg;
}

std::string frame(std::string_view data) {
  return R"({"stream":"x","data":)" + std::string(data) + "}";
}

TEST(BinanceUrlTest, StreamNamesAreLowerCaseAndGroupedBySymbol) {
  for (std::string base :
       {"wss://fstream.example", "wss://fstream.example/", "wss://fstream.example///"}) {
    Config cfg = twoSymbols(base, "https://fapi.example//");
    BinanceHandler v(cfg, cfg.venues[0]);
    EXPECT_THAT(v.streamURL("/market", {"aggTrade", "ticker"}),
                AnyOf("wss://fstream.example/market/stream?streams=btcusdt@aggTrade/btcusdt@ticker/"
                      "ethusdt@aggTrade/ethusdt@ticker",
                      "wss://fstream.example/market/stream?streams=ethusdt@aggTrade/ethusdt@ticker/"
                      "btcusdt@aggTrade/btcusdt@ticker"));
    EXPECT_THAT(
        v.streamURL("/public", {"depth@100ms"}),
        AnyOf(
            "wss://fstream.example/public/stream?streams=btcusdt@depth@100ms/ethusdt@depth@100ms",
            "wss://fstream.example/public/stream?streams=ethusdt@depth@100ms/btcusdt@depth@100ms"));
    // The native symbol goes into the request exactly as configured.
    EXPECT_EQ(v.snapshotURL("btcusdt"),
              "https://fapi.example/fapi/v1/depth?symbol=btcusdt&limit=1000");
  }
}

class BinanceTest : public ::testing::Test {
 protected:
  BinanceTest() : cfg_(twoSymbols()), venue_(cfg_, cfg_.venues[0]) {}
  std::optional<std::string> feed(std::string_view data) {
    std::string msg = frame(data);
    auto handled = venue_.handle(msg, sink_);
    if (handled.fetch.empty()) return std::nullopt;
    return std::string(handled.fetch);
  }
  Config cfg_;
  BinanceHandler venue_;
  RecordingSink sink_;
};

TEST_F(BinanceTest, AggTradesBecomeTrades) {
  EXPECT_FALSE(
      feed(R"({"e":"aggTrade","s":"BTCUSDT","a":7,"p":"65000.5","q":"0.01","T":1,"m":true})"));
  EXPECT_FALSE(feed(
      R"({"e":"aggTrade","s":"ETHUSDT","a":-8,"p":"3000","q":"2","T":1700000000123,"m":false})"));
  EXPECT_FALSE(feed(R"({"e":"aggTrade","s":"ETHUSDT","a":9,"p":"3000","q":"2","T":1})"));
  ASSERT_EQ(sink_.trades.size(), 3u);
  const Trade& t = sink_.trades[0];
  EXPECT_EQ(t.venue, "binance_futures");
  EXPECT_EQ(t.symbol, "BTC-USD");
  EXPECT_EQ(t.price, 65000.5);
  EXPECT_EQ(t.size, 0.01);
  EXPECT_EQ(t.id, "7");
  EXPECT_EQ(t.side, "sell");
  EXPECT_EQ(t.ts, 1'000'000);
  EXPECT_EQ(sink_.trades[1].id, "-8");
  EXPECT_EQ(sink_.trades[1].side, "buy");
  EXPECT_EQ(sink_.trades[1].ts, 1700000000123'000'000);
  EXPECT_EQ(sink_.trades[2].side, "buy");
  EXPECT_EQ(sink_.notifies, 0);
}

// Found by fuzzing (fuzz/regressions/binance_frame_fuzz/): a trade time past year 2262 made the
// conversion to nanoseconds overflow. It wraps like 64-bit arithmetic and the trade still goes
// out; UBSan builds fail here if the multiplication can overflow again.
TEST_F(BinanceTest, TradeTimesBeyondTheNanosecondRangeWrap) {
  EXPECT_FALSE(
      feed(R"({"e":"aggTrade","s":"BTCUSDT","a":1,"p":"1","q":"1","T":9223372036854775807})"));
  EXPECT_FALSE(
      feed(R"({"e":"aggTrade","s":"BTCUSDT","a":2,"p":"1","q":"1","T":-9223372036854775808})"));
  ASSERT_EQ(sink_.trades.size(), 2u);
  EXPECT_EQ(sink_.trades[0].ts, -1'000'000);  // (2^63 - 1) * 10^6 mod 2^64
  EXPECT_EQ(sink_.trades[1].ts, 0);           // -2^63 * 10^6 mod 2^64
}

TEST_F(BinanceTest, MessagesThatAreSkipped) {
  const char* bad[] = {
      R"({"e":"aggTrade","s":"BTCUSDT","p":"0","q":"1"})",
      R"({"e":"aggTrade","s":"BTCUSDT","p":"1","q":"-1"})",
      R"({"e":"aggTrade","s":"BTCUSDT","p":"x","q":"1"})",
      R"({"e":"aggTrade","s":"btcusdt","p":"1","q":"1"})",  // symbols are matched as sent
      R"({"e":"aggTrade","s":"XRPUSDT","p":"1","q":"1"})",
      R"({"e":"aggTrade","s":"BTCUSDT","a":"7","p":"1","q":"1"})",
      R"({"e":"aggTrade","p":"1","q":"1"})",
      R"({"s":"BTCUSDT","p":"1","q":"1"})",
      R"({"e":7,"s":"BTCUSDT"})",
      R"({"e":"bookTicker","s":"BTCUSDT","b":"1"})",
      R"({"e":"depthUpdate","s":"BTCUSDT","U":1,"u":2,"pu":0,"b":"x"})",
      R"({"e":"depthUpdate","s":"BTCUSDT","U":1,"u":2,"pu":0,"b":[[1,2]]})",
      R"("text")",
      "null",
  };
  for (const char* d : bad) EXPECT_FALSE(feed(d)) << d;
  std::string notJson = "not json";
  EXPECT_TRUE(venue_.handle(notJson, sink_).fetch.empty());
  std::string noData = R"({"stream":"x"})";
  EXPECT_TRUE(venue_.handle(noData, sink_).fetch.empty());
  EXPECT_TRUE(sink_.trades.empty());
  EXPECT_EQ(sink_.notifies, 0);
}

TEST_F(BinanceTest, TickerTouchesAndReportsVolume) {
  EXPECT_FALSE(feed(R"({"e":"24hrTicker","s":"BTCUSDT","v":"12345.6","p":"-1.5","q":"9"})"));
  EXPECT_FALSE(feed(R"({"e":"24hrTicker","s":"BTCUSDT","v":"n/a"})"));
  ASSERT_EQ(sink_.volumes.size(), 1u);
  EXPECT_EQ(sink_.volumes[0],
            std::make_tuple(std::string("binance_futures"), std::string("BTC-USD"), 12345.6));
  EXPECT_EQ(sink_.notifies, 0);  // no ready book yet

  // A touched ready book may be fresh again after going stale: the aggregator is told so.
  BinSyncer* syncer = venue_.syncer("BTC-USD");
  ASSERT_NE(syncer, nullptr);
  syncer->start();
  TextRow bid{{"100", "1", {}}, 2}, ask{{"101", "1", {}}, 2};
  ASSERT_FALSE(syncer->onSnapshot(101, std::span(&bid, 1), std::span(&ask, 1)));
  const auto before = venue_.view("BTC-USD", 1, 25);
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(feed(R"({"e":"24hrTicker","s":"BTCUSDT","v":"1"})"));
  EXPECT_EQ(sink_.notifies, 1);
  EXPECT_EQ(venue_.view("BTC-USD", 1, 25)->version, before->version);
}

TEST_F(BinanceTest, DepthDiffsAreBufferedUntilASnapshotAndNotify) {
  // Without a snapshot a diff is buffered, not applied; the aggregator is woken all the same.
  EXPECT_FALSE(feed(
      R"({"e":"depthUpdate","s":"BTCUSDT","U":100,"u":105,"pu":99,"b":[["100","1"]],"a":[["101","2"]]})"));
  EXPECT_EQ(sink_.notifies, 1);
  EXPECT_FALSE(venue_.view("BTC-USD", 10, 25).has_value());
  EXPECT_FALSE(venue_.view("DOGE-USD", 10, 25).has_value());
}

// A synced book that stays crossed is resynchronised as after a sequence gap: the syncer drops
// it and handle asks for a snapshot of that symbol, once.
TEST_F(BinanceTest, BookThatStaysCrossedAsksForASnapshot) {
  std::vector<std::string> lines;
  log::setCaptureForTesting([&](std::string_view l) { lines.emplace_back(l); });
  struct StopCapture {
    ~StopCapture() { log::setCaptureForTesting(nullptr); }
  } stopCapture;
  BinSyncer* syncer = venue_.syncer("BTC-USD");
  ASSERT_NE(syncer, nullptr);
  EXPECT_EQ(venue_.syncer("DOGE-USD"), nullptr);
  syncer->start();
  TextRow bid{{"100", "1", {}}, 2}, ask{{"101", "1", {}}, 2};
  ASSERT_FALSE(syncer->onSnapshot(101, std::span(&bid, 1), std::span(&ask, 1)));
  ASSERT_TRUE(syncer->loaded());

  std::int64_t u = 100;  // the first diff, 101, bridges the snapshot
  auto diff = [&](std::string_view bids) {
    ++u;
    return feed(R"({"e":"depthUpdate","s":"BTCUSDT","U":)" + std::to_string(u) + R"(,"u":)" +
                std::to_string(u) + R"(,"pu":)" + std::to_string(u - 1) + R"(,"b":)" +
                std::string(bids) + R"(,"a":[]})");
  };
  const auto crossedBefore = metrics().venue(VenueKind::binanceFutures).crossedResyncs.value();
  const auto resetsBefore = metrics().venue(VenueKind::binanceFutures).bookResets.value();
  const auto gapsBefore = metrics().binanceSequenceGaps.value();

  // Crossed for one update short of the limit, then not: the count starts over.
  for (int i = 1; i < kCrossedUpdatesBeforeResync; ++i)
    EXPECT_FALSE(diff(R"([["101.5","1"]])")) << i;
  EXPECT_FALSE(diff(R"([["101.5","0"]])"));
  EXPECT_TRUE(venue_.view("BTC-USD", 10, 25).has_value());

  // Updates that leave the top alone keep the book crossed.
  EXPECT_FALSE(diff(R"([["102","1"]])"));
  for (int i = 2; i < kCrossedUpdatesBeforeResync; ++i) EXPECT_FALSE(diff(R"([["90","1"]])")) << i;
  const int notifiesBefore = sink_.notifies;
  EXPECT_EQ(diff(R"([["91","1"]])"), "BTC-USD");
  EXPECT_EQ(sink_.notifies, notifiesBefore + 1);
  EXPECT_FALSE(syncer->loaded());
  EXPECT_TRUE(syncer->fetching());
  EXPECT_EQ(syncer->buffered(), 0u) << "the diff was applied, not kept for the next snapshot";
  EXPECT_FALSE(venue_.view("BTC-USD", 10, 25).has_value());
  EXPECT_THAT(lines, ElementsAre("binance: book btcusdt crossed (bid 102 >= ask 101) for " +
                                 std::to_string(kCrossedUpdatesBeforeResync) +
                                 " updates — resynchronising"));
  EXPECT_EQ(metrics().venue(VenueKind::binanceFutures).crossedResyncs.value(), crossedBefore + 1);
  EXPECT_EQ(metrics().venue(VenueKind::binanceFutures).bookResets.value(), resetsBefore + 1);
  EXPECT_EQ(metrics().binanceSequenceGaps.value(), gapsBefore);

  // While the snapshot is on its way, diffs wait for it and ask for nothing more.
  EXPECT_FALSE(diff(R"([["102","1"]])"));
  EXPECT_EQ(syncer->buffered(), 1u);
  TextRow freshAsk{{"103", "1", {}}, 2};
  ASSERT_FALSE(syncer->onSnapshot(u, std::span(&bid, 1), std::span(&freshAsk, 1)));
  auto v = venue_.view("BTC-USD", 10, 25);
  ASSERT_TRUE(v);
  EXPECT_THAT(v->bids, ElementsAre(Level{102, 1}, Level{100, 1}));
  EXPECT_THAT(v->asks, ElementsAre(Level{103, 1}));
  EXPECT_EQ(lines.size(), 1u);
}

// Members no record names never cost a message, whatever they hold, as long as the text is
// JSON; members one record names do not cost a message of the other kind.
TEST_F(BinanceTest, UnreadMembersNeverCostAMessage) {
  const std::string odd[] = {
      R"("X":123456789012345678901234567890,)",
      R"("X":1e400,"Y":-1e400,)",
      R"("X":[18446744073709551616,{"Y":1e999}],)",
      "\"X\":\"caf\xC3 \xFF\xFE\",",  // invalid UTF-8 inside a string
      R"("X":"\u00e9\"",)",
  };
  int trades = 0, notifies = 0;
  for (const auto& extra : odd) {
    SCOPED_TRACE(extra);
    EXPECT_FALSE(feed("{" + extra +
                      R"("e":"aggTrade","s":"BTCUSDT","a":7,"p":"1","q":"2","T":1,"m":true})"));
    EXPECT_EQ(sink_.trades.size(), static_cast<std::size_t>(++trades));
    EXPECT_FALSE(
        feed("{" + extra +
             R"("e":"depthUpdate","s":"BTCUSDT","U":1,"u":2,"pu":0,"b":[["1","1"]],"a":[]})"));
    EXPECT_EQ(sink_.notifies, ++notifies);
    // The same in the envelope around the event.
    std::string msg =
        "{" + extra + R"("stream":"x","data":{"e":"aggTrade","s":"BTCUSDT","p":"1","q":"2"}})";
    EXPECT_TRUE(venue_.handle(msg, sink_).fetch.empty());
    EXPECT_EQ(sink_.trades.size(), static_cast<std::size_t>(++trades));
  }
  // Members only a depth diff names, with types a trade would refuse, and the other way round.
  EXPECT_FALSE(
      feed(R"({"e":"aggTrade","s":"BTCUSDT","p":"1","q":"2","U":"x","u":1e400,"pu":[],"b":7})"));
  EXPECT_EQ(sink_.trades.size(), static_cast<std::size_t>(++trades));
  EXPECT_FALSE(feed(
      R"({"e":"depthUpdate","s":"BTCUSDT","U":1,"u":2,"pu":0,"p":5,"q":[],"T":"x","m":"y","v":1e400})"));
  EXPECT_EQ(sink_.notifies, ++notifies);
}

TEST_F(BinanceTest, MalformedTextAnywhereSkipsTheMessage) {
  const char* bad[] = {
      R"({"stream":"x","data":{"e":"aggTrade","s":"BTCUSDT","p":"1","q":"2","X":01}})",
      R"({"stream":"x","data":{"e":"aggTrade","s":"BTCUSDT","p":"1","q":"2","X":[1,]}})",
      R"({"stream":"x","data":{"e":"aggTrade","s":"BTCUSDT","p":"1","q":"2"},"X":nul})",
      R"({"stream":"x","data":{"e":"aggTrade","s":"BTCUSDT","p":"1","q":"2","X":"\q"}})",
      R"({"stream":"x","data":{"e":"aggTrade","s":"BTCUSDT","p":"1","q":"2"}} trailing)",
      R"({"stream":"x","data":{"e":"aggTrade","s":"BTCUSDT","p":"1","q":"2"})",
      "{\"stream\":\"x\",\"data\":{\"e\":\"aggTrade\",\"s\":\"BTCUSDT\",\"p\":\"1\",\"q\":\"2\","
      "\"X\":\xFF}}",
  };
  for (const char* b : bad) {
    std::string msg = b;
    EXPECT_TRUE(venue_.handle(msg, sink_).fetch.empty()) << b;
  }
  EXPECT_TRUE(sink_.trades.empty());
}

TEST_F(BinanceTest, RepeatedMembersTakeTheLastValue) {
  struct Case {
    std::string msg;
    std::string price;  // of the one trade expected, or empty for none
  } cases[] = {
      {R"({"stream":"x","data":{"e":"aggTrade","s":"NOPE","p":"9","q":"1"},"data":{"e":"aggTrade","s":"BTCUSDT","p":"2","q":"1"}})",
       "2"},
      {R"({"stream":"x","data":{"e":"aggTrade","s":"BTCUSDT","p":"2","q":"1"},"data":{"e":"aggTrade","s":"NOPE","p":"3","q":"1"}})",
       ""},
      {R"({"stream":"x","data":{"e":"aggTrade","s":"BTCUSDT","p":"2","q":"1"},"data":null})", ""},
      {frame(R"({"e":"depthUpdate","s":"NOPE","e":"aggTrade","s":"BTCUSDT","p":"4","q":"1"})"),
       "4"},
      {frame(R"({"e":"aggTrade","s":"BTCUSDT","p":"x","p":"5","q":"1","a":null,"a":3})"), "5"},
      {frame(R"({"e":7,"e":"aggTrade","s":null,"s":"BTCUSDT","p":"6","q":"1"})"), "6"},
      {frame(R"({"e":"aggTrade","e":7,"s":"BTCUSDT","p":"6","q":"1"})"), ""},
      // A type error in an event member is not undone by a later good value.
      {frame(R"({"e":"aggTrade","s":"BTCUSDT","p":"6","q":"1","a":"x","a":3})"), ""},
      {frame(R"({"e":"aggTrade","s":"BTCUSDT","p":"5","p":"0","q":"1"})"), ""},
  };
  for (auto& c : cases) {
    sink_.trades.clear();
    EXPECT_TRUE(venue_.handle(c.msg, sink_).fetch.empty()) << c.msg;
    if (c.price.empty()) {
      EXPECT_TRUE(sink_.trades.empty()) << c.msg;
    } else {
      ASSERT_EQ(sink_.trades.size(), 1u) << c.msg;
      EXPECT_EQ(sink_.trades[0].price, std::stod(c.price)) << c.msg;
      EXPECT_EQ(sink_.trades[0].symbol, "BTC-USD");
    }
  }
}

TEST(BinanceSharedNativeTest, OnlyTheLaterCanonicalSymbolReceivesTheEvents) {
  Config cfg;
  cfg.symbols = {"BTC-USD", "XBT-USD"};
  cfg.venues = {VenueConfig{"binance_futures",
                            "wss://fstream.example",
                            "https://fapi.example",
                            {{"BTC-USD", "BTCUSDT"}, {"XBT-USD", "BTCUSDT"}}}};
  BinanceHandler v(cfg, cfg.venues[0]);
  RecordingSink sink;
  std::string msg = frame(R"({"e":"aggTrade","s":"BTCUSDT","p":"1","q":"2"})");
  v.handle(msg, sink);
  ASSERT_EQ(sink.trades.size(), 1u);
  EXPECT_EQ(sink.trades[0].symbol, "XBT-USD");
  // The earlier symbol has a book that nothing will ever fill.
  EXPECT_FALSE(v.view("BTC-USD", 10, 25).has_value());
  EXPECT_EQ(v.streamURL("/public", {"depth@100ms"}),
            "wss://fstream.example/public/stream?streams=btcusdt@depth@100ms");
}

}  // namespace
}  // namespace feed
