// Binance messages decoded without a connector: combined-stream events, REST snapshots, and the
// wait after a refused snapshot request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/read.h"
#include "venues/binance/decode.h"

namespace feed {
namespace {

// Runs literal JSON through the event decoder and the snapshot decoder, and status codes through
// the retry delay, and compares the results with written-out values. Event payloads are wrapped in
// the combined-stream envelope by this helper. Decoding answers in layers: the call's result says
// whether the text is a well-formed message, headOk whether event and symbol are usable, and
// evWrong and diffWrong whether a member had the wrong type for a trade or for a depth diff.
std::string frame(std::string_view data) {
  return R"({"stream":"x","data":)" + std::string(data) + "}";
}

// Members of both kinds are read whatever "e" says, so a correct depth diff still sets evWrong.
// Only the flag of the kind that "e" names decides whether the message is usable.
TEST(BinanceDecodeTest, DepthDiffMembers) {
  json::Reader reader;
  BinMessage m;
  std::string text =
      frame(R"({"e":"depthUpdate","E":1,"T":1,"s":"BTCUSDT","U":157,"u":160,)"
            R"("pu":149,"b":[["65000.5","0.25"]],"a":[["65001","0"],["65002","1"]]})");
  ASSERT_TRUE(decodeBinMessage(reader, text, m));
  ASSERT_TRUE(m.headOk());
  EXPECT_EQ(m.event, "depthUpdate");
  EXPECT_EQ(m.symbol, "BTCUSDT");
  EXPECT_EQ(m.firstId, 157);
  EXPECT_EQ(m.finalId, 160);
  EXPECT_EQ(m.prevId, 149);
  EXPECT_EQ(m.bids.size(), 1u);
  EXPECT_EQ(m.asks.size(), 2u);
  EXPECT_FALSE(m.diffWrong);
  EXPECT_TRUE(m.evWrong);  // "a" as rows is the wrong type for a trade
}

TEST(BinanceDecodeTest, TradeMembersAndTheRecordThatAWrongTypeCosts) {
  json::Reader reader;
  BinMessage m;
  std::string text = frame(
      R"({"e":"aggTrade","s":"BTCUSDT","a":7,"p":"65000.5","q":"0.01","T":1,"m":true,"U":"x"})");
  ASSERT_TRUE(decodeBinMessage(reader, text, m));
  ASSERT_TRUE(m.headOk());
  EXPECT_EQ(m.ev.aggId, 7);
  EXPECT_EQ(m.ev.price, "65000.5");
  EXPECT_EQ(m.ev.qty, "0.01");
  EXPECT_EQ(m.ev.tradeTime, 1);
  EXPECT_TRUE(m.ev.buyerMaker);
  EXPECT_FALSE(m.evWrong);
  EXPECT_TRUE(m.diffWrong);  // "a" as a number, and "U" as text, are wrong for a diff
}

TEST(BinanceDecodeTest, HeadAndWellFormedness) {
  // A repeated member takes its last value: "e":7 followed by "e":"aggTrade" gives a good head,
  // while a second "data":null takes away the head that the first one gave. The number 01 is not
  // JSON, so it costs the whole message although nothing reads X.
  struct Case {
    std::string text;
    bool decodes, headOk;
  } cases[] = {
      {frame(R"({"e":"aggTrade","s":"BTCUSDT"})"), true, true},
      {frame(R"({"e":"aggTrade"})"), true, false},
      {frame(R"({"s":"BTCUSDT"})"), true, false},
      {frame(R"({"e":7,"s":"BTCUSDT"})"), true, false},
      {frame(R"({"e":7,"e":"aggTrade","s":"BTCUSDT"})"), true, true},
      {R"({"stream":"x","data":{"e":"aggTrade","s":"BTCUSDT"},"data":null})", true, false},
      {R"({"stream":"x"})", true, false},
      {frame(R"({"e":"aggTrade","s":"BTCUSDT","X":01})"), false, false},
      {frame(R"({"e":"aggTrade","s":"BTCUSDT"})") + " trailing", false, false},
      {R"("text")", false, false},
      {"not json", false, false},
  };
  // Shared by all cases on purpose: the second case lacks "s", and a symbol left over from the
  // first would make its headOk true.
  json::Reader reader;
  BinMessage m;
  for (auto& c : cases) {
    bool decodes = decodeBinMessage(reader, c.text, m);
    EXPECT_EQ(decodes, c.decodes) << c.text;
    if (decodes) {
      EXPECT_EQ(m.headOk(), c.headOk) << c.text;
    }
  }
}

// Text after the first JSON value is ignored here, whereas an event frame with trailing text is
// refused. An oversized number is harmless in "E" or "T" but an error in lastUpdateId.
TEST(BinanceSnapshotTest, DecodesTheFirstValueOnly) {
  struct Case {
    std::string body;
    std::int64_t id;  // -1: an error
    std::size_t bids, asks;
  } cases[] = {
      {R"({"lastUpdateId":7,"bids":[["1","2"],["0.5","1"]],"asks":[["2","1"]]})", 7, 2, 1},
      {R"({"lastUpdateId":8,"bids":[],"asks":[]})"
       "\n{\"lastUpdateId\":\"trailing\",[\"\xFF\"",
       8, 0, 0},
      {R"( {"lastUpdateId":9,"E":1e400,"T":123456789012345678901234567890,"bids":[],"asks":[]}garbage)",
       9, 0, 0},
      {R"({"lastUpdateId":9,"lastUpdateId":10,"bids":[["1","1"]],"bids":[],"asks":[]})", 10, 0, 0},
      {R"({"lastUpdateId":"9","bids":[],"asks":[]})", -1, 0, 0},
      {R"({"lastUpdateId":1e400,"bids":[],"asks":[]})", -1, 0, 0},
      {R"({"lastUpdateId":)", -1, 0, 0},
      {R"({"lastUpdateId":9,"X":01})", -1, 0, 0},
      {R"([1,2])", -1, 0, 0},
      {"", -1, 0, 0},
  };
  for (auto& c : cases) {
    auto snap = decodeBinanceSnapshot(c.body);
    if (c.id < 0) {
      EXPECT_FALSE(snap.ok()) << c.body;
      continue;
    }
    ASSERT_TRUE(snap.ok()) << c.body << ": " << snap.error().text;
    EXPECT_EQ(snap->lastUpdateId, c.id) << c.body;
    EXPECT_EQ(snap->bids.rows().size(), c.bids) << c.body;
    EXPECT_EQ(snap->asks.rows().size(), c.asks) << c.body;
  }
}

// Only 429 and 418 read the header, as seconds: "7" gives 7000 ms, while 500 with "30" stays at
// 1000. Zero, negative and non-numeric values also give 1000, and a huge one is capped at three
// days, 259200000 ms.
TEST(SnapshotRetryDelayTest, RetryAfterOnlyForRateLimitsAndBans) {
  using std::chrono::milliseconds;
  struct Case {
    int status;
    std::string retryAfter;
    milliseconds want;
  } cases[] = {
      {500, "", milliseconds(1000)},
      {500, "30", milliseconds(1000)},
      {429, "", milliseconds(1000)},
      {429, "0", milliseconds(1000)},
      {429, "1", milliseconds(1000)},
      {429, "7", milliseconds(7000)},
      {418, "120", milliseconds(120000)},
      {429, "soon", milliseconds(1000)},
      {429, "-5", milliseconds(1000)},
      {418, "99999999999", milliseconds(3 * 24 * 3600 * 1000LL)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapshotRetryDelay(c.status, c.retryAfter), c.want)
        << c.status << " " << c.retryAfter;
  }
}

}  // namespace
}  // namespace feed
