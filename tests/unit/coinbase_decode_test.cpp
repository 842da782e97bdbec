// Coinbase feed messages decoded without a connector: members, types, and trade times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/read.h"
#include "util/clock.h"
#include "venues/coinbase/decode.h"

namespace feed {
namespace {

using ::testing::ElementsAre;

// An expected ok says that the text decodes; these cases do not look at the members it fills.
struct DecodeCase {
  std::string text;
  bool ok;
};

// The sequence number is too large for 64 bits and 1e400 is beyond a double, yet the message must
// decode: members that are not listed are checked as JSON but not converted.
TEST(CoinbaseDecodeTest, ListedMembersAreTakenAndTheRestOnlyChecked) {
  json::Reader reader;
  CbMessage m;
  std::string text = R"({"type":"match","trade_id":12345,"product_id":"BTC-USD","size":"0.01",)"
                     R"("price":"65000.5","side":"sell","time":"2021-04-17T16:43:37.123456Z",)"
                     R"("sequence":123456789012345678901234567890,"x":[1e400]})";
  ASSERT_TRUE(decodeCbMessage(reader, text, m));
  EXPECT_EQ(m.type, "match");
  EXPECT_EQ(m.productId, "BTC-USD");
  // The trade id is decoded to an integer, whereas price and size stay text here, so turning them
  // into numbers is left to the code that uses the message.
  EXPECT_EQ(m.tradeId, 12345);
  EXPECT_EQ(m.price, "65000.5");
  EXPECT_EQ(m.size, "0.01");
  EXPECT_EQ(m.side, "sell");
  EXPECT_EQ(m.time, "2021-04-17T16:43:37.123456Z");

  // The same reader and message are used again on purpose, so anything left over from the match
  // above would show up in the checks below.
  text = R"({"type":"l2update","product_id":"ETH-EUR","changes":[["buy","1","2"]],)"
         R"("changes":[["sell","3","4"],["buy","5","0"]]})";
  ASSERT_TRUE(decodeCbMessage(reader, text, m));
  EXPECT_EQ(m.type, "l2update");
  EXPECT_EQ(m.tradeId, 0);          // cleared from the message before
  ASSERT_EQ(m.changes.size(), 2u);  // a repeated member takes its last value
  EXPECT_THAT(m.changes[0].cells, ElementsAre("sell", "3", "4"));
  EXPECT_EQ(m.changes[0].count, 3u);
}

// Keys and texts are read in place unless they hold an escape; either way they are the text
// they name. JSON null leaves a list, a row or a cell empty.
TEST(CoinbaseDecodeTest, EscapesAndNullsInKeysAndRows) {
  json::Reader reader;
  CbMessage m;
  std::string text =
      R"({"typ\u0065":"l2update","product_id":"BTC-\u0055SD","bids":null,)"
      R"("changes":[["buy","6500\u0030.5","1"],null,["sell",null,"2"],["buy","1\"2","3\\"]]})";
  ASSERT_TRUE(decodeCbMessage(reader, text, m));
  EXPECT_EQ(m.type, "l2update");
  EXPECT_EQ(m.productId, "BTC-USD");
  EXPECT_TRUE(m.bids.empty());
  // The null row keeps its place in the list, so four rows come out, not three.
  ASSERT_EQ(m.changes.size(), 4u);
  EXPECT_THAT(m.changes[0].cells, ElementsAre("buy", "65000.5", "1"));
  EXPECT_EQ(m.changes[1].count, 0u);
  EXPECT_THAT(m.changes[2].cells, ElementsAre("sell", "", "2"));
  // A null cell still counts. The row has three cells with an empty one in the middle, unlike the
  // null row above, whose count is 0.
  EXPECT_EQ(m.changes[2].count, 3u);
  EXPECT_THAT(m.changes[3].cells, ElementsAre("buy", "1\"2", "3\\"));
}

// Listed members are strict about type: a trade id in quotes or with a fraction fails, and so does
// a price given as a number. The member x is not listed, but 01 is not valid JSON, so it fails the
// whole text.
TEST(CoinbaseDecodeTest, MalformedTextOrAListedMemberOfTheWrongTypeFails) {
  const DecodeCase cases[] = {
      {R"({"type":"heartbeat","product_id":"BTC-USD"})", true},
      {R"({"type":"ticker","volume_24h":null})", true},  // null leaves a member empty
      {R"({"type":"match","trade_id":"12"})", false},
      {R"({"type":"match","trade_id":1.5})", false},
      {R"({"type":"match","price":1})", false},
      {R"({"type":"l2update","changes":[["buy","99",5]]})", false},
      {R"({"type":"l2update","changes":"x"})", false},
      {R"({"type":"l2update","x":01})", false},
      {R"({"type":"l2update"}})", false},
      {R"(["match"])", false},
      {"not json", false},
      {"", false},
  };
  json::Reader reader;
  CbMessage m;
  for (auto c : cases) EXPECT_EQ(decodeCbMessage(reader, c.text, m), c.ok) << c.text;
}

// Offsets are taken off to reach UTC: 11:13:37.25 at -05:30 is 16:43:37.25Z. Short fractions are
// scaled, so .5 becomes 500000000 nanoseconds, and a tenth digit is accepted without changing the
// result.
TEST(ParseTimeTest, Rfc3339ToNanoseconds) {
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2021-04-17T16:43:37Z", 1618677817000000000},
      {"2021-04-17T16:43:37.5Z", 1618677817500000000},
      {"2021-04-17T16:43:37.123456Z", 1618677817123456000},
      {"2021-04-17T16:43:37.123456789Z", 1618677817123456789},
      {"2021-04-17T16:43:37.1234567891Z", 1618677817123456789},
      {"2021-04-17T18:43:37+02:00", 1618677817000000000},
      {"2021-04-17T11:13:37.25-05:30", 1618677817250000000},
      {"2024-02-29T00:00:00Z", 1709164800000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTime(c.in), c.want) << c.in;
}

// The year 9999 is well formed but does not fit: signed 64-bit nanoseconds since 1970 run out in
// 2262. The other texts break the format, as "+0200" does without its colon, or name no real date
// or time, as 29 February 2023.
TEST(ParseTimeTest, InvalidTextGivesTheReceiptTime) {
  const char* bad[] = {"",
                       "2021-04-17",
                       "2021-04-17 16:43:37Z",
                       "2021-04-17T16:43:37",
                       "2021-13-01T00:00:00Z",
                       "2023-02-29T00:00:00Z",
                       "2021-04-17T24:00:00Z",
                       "2021-04-17T16:43:37.Z",
                       "2021-04-17T16:43:37+0200",
                       "2021-04-17T16:43:37Zx",
                       "9999-01-01T00:00:00Z"};
  for (const char* s : bad) {
    // The clock is read before and after the call and the result must lie between the two, so a
    // fixed fallback such as 0 would fail.
    auto before = wallNanos();
    auto got = parseTime(s);
    EXPECT_GE(got, before) << s;
    EXPECT_LE(got, wallNanos()) << s;
  }
}

}  // namespace
}  // namespace feed
