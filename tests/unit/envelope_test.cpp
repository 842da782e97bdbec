// Envelope records on the wire: member order and omissions, the builders, identifiers, and
// the decoding of hub messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "publish/envelope_encode.h"
#include "publish/envelope_id.h"
#include "publish/hub_message.h"
#include "publish/mapper.h"
#include "util/clock.h"

namespace feed {
namespace {

// Uses EXPECT because the fatal ASSERT form cannot be used in a function that returns a value. On
// an encoding error the test is marked failed and carries on with whatever text was produced.
std::string encoded(const Envelope& e) {
  std::string out;
  Status st = encodeEnvelope(e, out);
  EXPECT_TRUE(st);
  return out;
}

// The head every envelope of the service starts with, for exact comparisons.
std::string head(const Envelope& e, std::string_view source = "feed") {
  // Takes the identifier and time from the envelope itself, since builders generate a fresh id and
  // may read the clock. The text stops after the topic without a comma, so the caller supplies
  // what follows. Nothing is escaped here, so it suits plain names only.
  return R"({"id":")" + e.id + R"(","type":")" + e.type + R"(","version":"1.1","ts":)" +
         std::to_string(e.ts) + R"(,"source":")" + std::string(source) + R"(","topic":")" +
         e.topic + "\"";
}

// Optional members that are unset are left out altogether, while source and payload keep their
// keys even when empty: source as "" and payload as null.
TEST(EnvelopeEncodeTest, EmptyMembersLeaveNoTrace) {
  Envelope e;
  e.id = "id1";
  e.type = "ticker";
  e.version = "1.1";
  e.ts = 7;
  e.topic = "t";
  e.payload = R"({"a":1})";
  EXPECT_EQ(encoded(e),
            R"({"id":"id1","type":"ticker","version":"1.1","ts":7,"source":"","topic":"t",)"
            R"("payload":{"a":1}})");

  e.payload.clear();  // the payload key stays, as null
  EXPECT_EQ(encoded(e),
            R"({"id":"id1","type":"ticker","version":"1.1","ts":7,"source":"","topic":"t",)"
            R"("payload":null})");
}

// Compares the full text, so moving a member in the encoder fails the test. The second half covers
// the omissions inside the nested objects, which the first set of values does not reach.
TEST(EnvelopeEncodeTest, EveryMemberInWireOrder) {
  Envelope e;
  e.id = "i";
  e.type = "control.ack";
  e.version = "1.1";
  e.ts = -1;
  e.seq = 3;
  e.source = "s";
  e.topic = "t";
  e.durable = true;
  e.ttl = 60;
  // These values are JSON text and go out unquoted, unlike the plain strings of explorerMeta. "z"
  // is listed first but written after "a", so the keys come out sorted.
  e.persistentMeta = {{"z", "[1,2]"}, {"a", R"({"k":"v"})"}};
  // An empty shard key is left out, but a replayable flag of false is written: having a value is
  // what counts, not the value.
  e.routing = RoutingMeta{"", false};
  e.payload = R"("p")";
  e.ack = AckMeta{"f", "ok", ""};
  e.explorerMeta = {{"k", "<v>"}};
  e.replayed = true;
  e.replayMeta = ReplayMeta{"r", 9};
  EXPECT_EQ(encoded(e),
            R"({"id":"i","type":"control.ack","version":"1.1","ts":-1,"seq":3,"source":"s",)"
            R"("topic":"t","durable":true,"ttl":60,"persistent_meta":{"a":{"k":"v"},"z":[1,2]},)"
            R"("routing":{"replayable":false},"payload":"p","ack":{"for_id":"f","status":"ok"},)"
            R"("explorer_meta":{"k":"\u003cv\u003e"},"replayed":true,)"
            R"("replay_meta":{"replay_id":"r","original_ts":9}})");

  e.routing = RoutingMeta{"shard", std::nullopt};
  // In an acknowledgement just the reason disappears when empty; for_id and status are written as
  // empty strings.
  e.ack = AckMeta{"", "", "why"};
  std::string out = encoded(e);
  EXPECT_NE(out.find(R"("routing":{"shard_key":"shard"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("ack":{"for_id":"","status":"","reason":"why"})"), std::string::npos)
      << out;
}

// The body has to be the same bytes that encodeEnvelope() gives, with no spaces or line end added
// around it.
TEST(PubFrameTest, CompactFrameAroundTheEnvelope) {
  Envelope e;
  e.id = "x";
  e.type = "trade";
  e.version = "1.1";
  e.ts = 1;
  e.source = "feed";
  e.topic = "market.feed.BTC-USD.trade";
  e.payload = R"({"symbol":"BTC-USD"})";
  std::string out;
  ASSERT_TRUE(encodePubFrame(e, out));
  EXPECT_EQ(out, R"({"cmd":"pub","body":)" + encoded(e) + "}");
}

// ---- Builders ----

Config config(std::string name = "feed", bool durable = false, std::int64_t ttl = 86400) {
  // Sets just the fields the builder tests vary and leaves the rest at their defaults. It is not
  // passed through validate(), so it needs no symbols or venues.
  Config c;
  c.name = std::move(name);
  c.tradeDurable = durable;
  c.tradeTtl = ttl;
  return c;
}

// The size is a parameter so that a test can pass an infinite one; the other fields are fixed so
// that exact texts can be compared.
Trade trade(double size = 0.5) {
  Trade t;
  t.venue = "binance_futures";
  t.symbol = "BTC-USD";
  t.price = 65000.5;
  t.size = size;
  t.id = "12345";
  t.side = "sell";
  t.ts = 1700000000123456789;
  return t;
}

// The TTL is written only for a durable trade and only when it is not zero: with durable off,
// 86400 leaves no trace, and with durable on, 0 leaves just the flag. The trade_id in the payload
// joins venue and id with a colon, giving binance_futures:12345.
TEST(TradeEnvTest, DurableAndTtlFollowTheConfiguration) {
  // The literal ends in two closing braces, one for the payload and one for the envelope, because
  // head() opens the envelope and leaves it open.
  const std::string payload =
      R"("payload":{"symbol":"BTC-USD","price":65000.5,"size":0.5,"trade_id":"binance_futures:12345"}})";
  struct Case {
    bool durable;
    std::int64_t ttl;
    std::string between;  // what sits between "topic" and "payload"
  } cases[] = {
      {false, 86400, ","},
      {true, 86400, R"(,"durable":true,"ttl":86400,)"},
      {true, 0, R"(,"durable":true,)"},
  };
  for (const auto& c : cases) {
    EnvelopePtr e = tradeEnv(config("feed", c.durable, c.ttl), trade());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "trade");
    EXPECT_EQ(e->topic, "market.feed.BTC-USD.trade");
    EXPECT_EQ(e->ts, 1700000000123456789);  // the trade's time, not the clock's
    EXPECT_EQ(encoded(*e), head(*e) + c.between + payload);
  }
}

TEST(TickerEnvTest, BeforeAnyTrade) {
  // A ticker is stamped with the current time, so it can only be checked against readings taken
  // just before and after the call.
  const std::int64_t before = wallNanos();
  // The zeros and the empty side stand for no trade yet. They are written out as 0 and "" in the
  // payload, not omitted.
  EnvelopePtr e = tickerEnv(config(), "BTC-USD", 65000.5, 65000, 65001, 0, "", 0);
  const std::int64_t after = wallNanos();
  ASSERT_TRUE(e);
  EXPECT_GE(e->ts, before);
  EXPECT_LE(e->ts, after);
  EXPECT_EQ(e->topic, "market.feed.BTC-USD.ticker");
  EXPECT_EQ(encoded(*e), head(*e) +
                             R"(,"payload":{"symbol":"BTC-USD","price":65000.5,"best_bid":65000,)"
                             R"("best_ask":65001,"last_size":0,"side":"","volume_24h":0}})");
}

TEST(SnapshotEnvTest, BidsThenAsksBestFirst) {
  BookView v;
  // The tiny size also checks number formatting: it must come out as 1.2e-7, with no padding in
  // the exponent.
  v.bids = {{100, 1}, {99.5, 0.00000012}};
  v.asks = {{101, 2}};
  // Neither this field nor the version set on the next line shows up in the expected payload.
  v.near = 42;
  v.version = 9;
  EnvelopePtr e = snapshotEnv(config(""), "ETH-USD", v);
  ASSERT_TRUE(e);
  EXPECT_EQ(encoded(*e), head(*e, "") + R"(,"payload":{"symbol":"ETH-USD","book":[)"
                                        R"({"price":100,"size":1,"side":"bid"},)"
                                        R"({"price":99.5,"size":1.2e-7,"side":"bid"},)"
                                        R"({"price":101,"size":2,"side":"ask"}]}})");
  // The source follows the configured name, which is empty here, but the topic still begins with
  // "market.feed", so the topic does not depend on that name.
  EXPECT_EQ(e->topic, "market.feed.ETH-USD.snapshot");

  // A book with one side empty still gives a snapshot; only when both sides are empty, as at the
  // end of this test, is the result null.
  v.asks.clear();
  e = snapshotEnv(config(), "ETH-USD", v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload.find("\"ask\""), std::string::npos);
  EXPECT_NE(e->payload.find("\"bid\""), std::string::npos);

  EXPECT_EQ(snapshotEnv(config(), "ETH-USD", BookView{}), nullptr);
}

// The list form names the side on each level, while the view form derives it from which of the two
// lists a level is in. Both must give identical bytes, so a change to one encoder has to be made
// in the other.
TEST(SnapshotEnvTest, MatchesTheListForm) {
  BookView v;
  v.bids = {{3, 4}};
  v.asks = {{5, 6}, {7, 8}};
  SnapshotPayload list{"S", {{3, 4, "bid"}, {5, 6, "ask"}, {7, 8, "ask"}}};
  std::string a, b;
  ASSERT_TRUE(encodePayload(list, a));
  ASSERT_TRUE(encodePayload(SnapshotViewPayload{"S", v.bids, v.asks}, b));
  EXPECT_EQ(a, b);
}

// JSON cannot express NaN or infinity, so a builder returns null instead of an envelope. Callers
// have to check the pointer before using it.
TEST(BuildersTest, NonFiniteNumbersGiveNoEnvelope) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const Config c = config();
  EXPECT_EQ(tickerEnv(c, "BTC-USD", 1, nan, 2, 0, "", 0), nullptr);
  EXPECT_EQ(tickerEnv(c, "BTC-USD", 1, 1, nan, 0, "", 0), nullptr);
  EXPECT_EQ(tickerEnv(c, "BTC-USD", 1, 1, 2, 0, "", -inf), nullptr);
  EXPECT_EQ(tradeEnv(c, trade(inf)), nullptr);
  // One bad ask among otherwise good levels is enough to refuse the whole snapshot; the level is
  // not simply dropped.
  BookView v;
  v.bids = {{1, 1}};
  v.asks = {{2, nan}};
  EXPECT_EQ(snapshotEnv(c, "BTC-USD", v), nullptr);
}

TEST(BuildersTest, TextsAreEscapedAndIdentifiersFresh) {
  Trade t = trade();
  t.symbol = "A<B";
  t.venue = "v\xff";
  EnvelopePtr a = tradeEnv(config("n&m"), t);
  // The same input a second time: everything but the identifier may be equal, so this shows that
  // the id does not derive from the trade.
  EnvelopePtr b = tradeEnv(config("n&m"), t);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  const std::string out = encoded(*a);
  EXPECT_NE(out.find(R"("source":"n\u0026m","topic":"market.feed.A\u003cB.trade")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("trade_id":"v\ufffd:12345")"), std::string::npos) << out;
}

// ---- Identifiers ----

TEST(EnvelopeIdTest, TextFormOfKnownBytes) {
  EXPECT_EQ(envelopeIdText({}), "00000000000000000000");
  EnvelopeIdBytes ones;
  ones.fill(0xff);
  // Twelve bytes are 96 bits, written five at a time as 20 characters. Nineteen characters hold 95
  // bits, so the last one holds a single bit followed by four zeros: binary 10000 is 16, which is
  // 'g'.
  EXPECT_EQ(envelopeIdText(ones), "vvvvvvvvvvvvvvvvvvvg");
  // 0x4d 0x88 0xe1 0x5b 0x60 | 0xf4 0x86 0xe4 0x28 0x41 | 0x2d 0xc9
  EnvelopeIdBytes b = {0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9};
  // The first bytes, 0x4d 0x88, are 01001101 10001000. Cut into fives they start 01001, 10110,
  // 00100, that is 9, 22 and 4, which are written '9', 'm' and '4'.
  EXPECT_EQ(envelopeIdText(b), "9m4e2mr0ui3e8a215n4g");
}

TEST(EnvelopeIdTest, LayoutAndConsecutiveCounters) {
  // The process number is wider than its two bytes, so only 0x5678 is written. The counter is
  // raised before use: starting from 0xfffffe, the first identifier carries 0xffffff.
  EnvelopeIdGenerator g({0xaa, 0xbb, 0xcc}, 0x12345678, 0xfffffe);
  const EnvelopeIdBytes first = g.next(0x01020304);
  EXPECT_EQ(first, (EnvelopeIdBytes{1, 2, 3, 4, 0xaa, 0xbb, 0xcc, 0x56, 0x78, 0xff, 0xff, 0xff}));
  // The counter goes on past 24 bits; only its low 24 bits are written.
  const EnvelopeIdBytes second = g.next(0x01020304);
  EXPECT_EQ(second, (EnvelopeIdBytes{1, 2, 3, 4, 0xaa, 0xbb, 0xcc, 0x56, 0x78, 0, 0, 0}));
  // Text order follows byte order because the alphabet rises in character order and the time comes
  // first, high byte first. A later second therefore sorts after an earlier one whatever the
  // counters hold.
  EXPECT_LT(envelopeIdText(second),
            envelopeIdText(g.next(0x01020305)));  // later second sorts after

  EnvelopeIdGenerator wrap({0, 0, 0}, 0, 0xffffffff);  // the 32-bit counter wraps silently
  // Byte 11 is the lowest byte of the counter: 0xffffffff plus one is 0 in 32 bits.
  EXPECT_EQ(wrap.next(0)[11], 0);
}

TEST(EnvelopeIdTest, ProcessGeneratorKeepsItsIdentity) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuv";
  EnvelopeIdGenerator g;
  const EnvelopeIdBytes a = g.next();
  const EnvelopeIdBytes b = g.next();
  EXPECT_TRUE(std::equal(a.begin() + 4, a.begin() + 9, b.begin() + 4));  // machine and pid
  // Bytes widen to int before the shift, so no bits are lost. The mask in the comparison below
  // covers a counter that happens to pass from 0xffffff to 0 between the two calls.
  auto counter = [](const EnvelopeIdBytes& x) { return x[9] << 16 | x[10] << 8 | x[11]; };
  EXPECT_EQ(counter(b), (counter(a) + 1) & 0xffffff);

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newEnvelopeId();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    // The last character carries one real bit, so it can only be 0 or 16, written '0' or 'g'.
    EXPECT_TRUE(id.back() == '0' || id.back() == 'g') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// ---- Decoding hub messages ----

TEST(DecodeEnvelopeTest, AcknowledgementWithExactOrFoldedNames) {
  // The second message spells its keys in mixed case and uses the long s (U+017F) in "reason",
  // which folds to a plain s. The first carries an extra member "x" that must be skipped without
  // error.
  for (const char* msg : {
           R"({"type":"control.ack","ack":{"for_id":"f1","status":"ok","reason":"cid-7"},"x":[1]})",
           R"({"TYPE":"control.ack","Ack":{"For_ID":"f1","STATUS":"ok","reaſon":"cid-7"}})",
       }) {
    DecodedEnvelope d = decodeEnvelope(msg);
    EXPECT_FALSE(d.error) << msg;
    EXPECT_EQ(d.env.type, "control.ack") << msg;
    ASSERT_TRUE(d.env.ack) << msg;
    EXPECT_EQ(d.env.ack->forId, "f1");
    EXPECT_EQ(d.env.ack->status, "ok");
    EXPECT_EQ(d.env.ack->reason, "cid-7");
  }
}

// The payload is returned as the exact text received: inner spaces and the form 1.50 survive,
// while blanks around the value are cut. Braces inside strings must not end it early. A payload of
// null gives the text "null", but a missing one gives an empty text, so the two can be told apart.
TEST(DecodeEnvelopeTest, PayloadKeptAsReceived) {
  struct Case {
    const char* msg;
    const char* payload;
  } cases[] = {
      {R"({"type":"control.error","payload": {"code" : 4, "msg":"bad }"} })",
       R"({"code" : 4, "msg":"bad }"})"},
      {R"({"type":"control.error","payload":"text"})", R"("text")"},
      {R"({"type":"control.error","payload":null})", "null"},
      {R"({"type":"control.error","payload":1.50})", "1.50"},
      {R"({"payload" : "a }" , "type":"control.error"})", R"("a }")"},
      {"{\"payload\":\t-2e5\n}", "-2e5"},
      {R"({"type":"control.error"})", ""},
      {R"({"payload":[1],"Payload":{"a":"b"}})", R"({"a":"b"})"},  // last one wins
  };
  for (const auto& c : cases) {
    DecodedEnvelope d = decodeEnvelope(c.msg);
    EXPECT_FALSE(d.error) << c.msg;
    EXPECT_EQ(d.env.payload, c.payload) << c.msg;
  }
}

TEST(DecodeEnvelopeTest, NullsRepeatsAndOtherMembers) {
  // Covers repeated names, where the last one wins, and nulls, which leave the field at its
  // default: the type stays empty and no ack is created.
  DecodedEnvelope d = decodeEnvelope(
      R"({"id":"a","id":"b","type":null,"ts":17,"seq":null,"durable":true,"ttl":5,)"
      R"("routing":{"shard_key":"k","replayable":false},"ack":null,)"
      R"("persistent_meta":{"m":{"x": 1}},"explorer_meta":{"e":"f"},"replayed":true,)"
      R"("replay_meta":{"replay_id":"r","original_ts":-3}})");
  ASSERT_FALSE(d.error) << d.error->text;
  const Envelope& e = d.env;
  EXPECT_EQ(e.id, "b");
  EXPECT_EQ(e.type, "");
  EXPECT_EQ(e.ts, 17);
  EXPECT_TRUE(e.durable);
  EXPECT_EQ(e.ttl, 5);
  ASSERT_TRUE(e.routing);
  EXPECT_EQ(e.routing->shardKey, "k");
  // Compared as an optional, since a flag that is present and false differs from one that is
  // absent.
  EXPECT_EQ(e.routing->replayable, std::optional<bool>(false));
  EXPECT_FALSE(e.ack);
  // Kept as JSON text, including its inner space, while an explorer_meta value is decoded to a
  // plain string.
  EXPECT_EQ(e.persistentMeta.at("m"), R"({"x": 1})");
  EXPECT_EQ(e.explorerMeta.at("e"), "f");
  EXPECT_TRUE(e.replayed);
  ASSERT_TRUE(e.replayMeta);
  EXPECT_EQ(e.replayMeta->originalTs, -3);
}

// An error and a partly filled envelope come back together. Decoding goes on past a member of the
// wrong type, so the type is known even when it follows the bad member, and a caller can still
// tell an acknowledgement from other messages. The two bad ts values are a fraction and an integer
// above the int64 range.
TEST(DecodeEnvelopeTest, WrongTypesFailButKeepTheType) {
  struct Case {
    const char* msg;
    const char* type;
  } cases[] = {
      {R"({"type":"control.ack","ack":5})", "control.ack"},
      {R"({"ack":"x","type":"control.ack"})", "control.ack"},  // type after the bad member
      {R"({"type":"control.ack","ack":{"reason":7}})", "control.ack"},
      {R"({"type":"control.ack","ts":1.5})", "control.ack"},
      {R"({"type":"control.ack","ts":18446744073709551615})", "control.ack"},
      {R"({"type":"control.ack","durable":"yes"})", "control.ack"},
      {R"({"type":"control.ack","explorer_meta":{"a":1}})", "control.ack"},
      {R"({"type":5})", ""},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) {
    DecodedEnvelope d = decodeEnvelope(c.msg);
    EXPECT_TRUE(d.error) << c.msg;
    EXPECT_EQ(d.env.type, c.type) << c.msg;
  }
  DecodedEnvelope d = decodeEnvelope(R"({"type":"control.ack","ack":5})");
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->text, "json: cannot unmarshal number into field ack of type object");
}

// Found by fuzzing: a malformed text whose bad byte is repaired to U+FFFD sent the former
// raw-member scan past the end of the text (an exception, and the process ended).
TEST(DecodeEnvelopeTest, MalformedTextWithABadByteIsRefusedWhole) {
  for (std::string msg : {
           std::string("{\"TYPE\":\x86>ack\",\"Ack*:4}"),
           std::string("{\"type\":\"a\",\"payload\":\xff\"\\"),
           std::string("{\"a\":\"\xC3"),
       }) {
    DecodedEnvelope d = decodeEnvelope(msg);
    ASSERT_TRUE(d.error) << msg;
    // Finding the prefix with rfind at position 0 is a starts-with test: just the prefix is
    // pinned, because the rest of the message may differ between these inputs.
    EXPECT_EQ(d.error->text.rfind("json: ", 0), 0u) << d.error->text;
    // The second message has a readable type before the bad byte, yet it must come back empty.
    // Malformed text gives no partial result, unlike a well-formed text with a wrong type.
    EXPECT_EQ(d.env.type, "") << msg;
  }
}

// Found by fuzzing: simdjson steps over an unread string followed by a colon as if it were a key;
// with one closer too many, such a text passed as JSON, "payload" holding every later member, and
// its text went out again as invalid JSON.
TEST(DecodeEnvelopeTest, StringValueFollowedByAColonIsNotJson) {
  for (std::string msg : {
           std::string(R"({"type":"control.ack","payload":{"s":"BTC":"x","n":1},"ack":{}}})"),
           std::string(R"({"persistent_meta":{"a":{"b":"c":"d"},"e":1}},"type":"control.ack"})"),
           std::string("{\"ve\xFEn\":\"1\",\"payload\":{\"a\":\"b\":\"c\"},\"p\":{\"a\":1}}}"),
       }) {
    DecodedEnvelope d = decodeEnvelope(msg);
    ASSERT_TRUE(d.error) << msg;
    EXPECT_EQ(d.error->text, "json: malformed JSON") << msg;
    // The first message opens with a perfectly good type, so this shows that the whole text is
    // checked before any field is handed out.
    EXPECT_EQ(d.env.type, "") << msg;
  }
}

// Numbers too large for a double or a 64-bit integer are valid JSON, so they must not fail a
// message when they sit in an unknown member or in one kept as raw text, such as the payload. The
// same holds for invalid UTF-8 in an unread string.
TEST(DecodeEnvelopeTest, UnreadMembersNeverCostTheMessage) {
  for (std::string msg : {
           std::string(R"({"seq2":123456789012345678901234567890,"type":"control.ack",)"
                       R"("ack":{"for_id":"f","status":"ok","reason":"cid-1","code":1e400}})"),
           std::string(R"({"type":"control.ack","payload":{"n":-1e400,"m":[1e999]},)"
                       R"("routing":{"x":18446744073709551616},"ack":{"reason":"cid-1"}})"),
           std::string(
               R"({"type":"control.ack","persistent_meta":{"k":1e400},"ack":{"reason":"cid-1"}})"),
           std::string("{\"type\":\"control.ack\",\"note\":\"caf\xC3 "
                       "\xFF\",\"ack\":{\"reason\":\"cid-1\"}}"),
       }) {
    DecodedEnvelope d = decodeEnvelope(msg);
    EXPECT_FALSE(d.error) << msg << ": " << d.error->text;
    EXPECT_EQ(d.env.type, "control.ack") << msg;
    ASSERT_TRUE(d.env.ack) << msg;
    EXPECT_EQ(d.env.ack->reason, "cid-1") << msg;
  }
  // A member the record names still has to fit its type.
  DecodedEnvelope d = decodeEnvelope(R"({"type":"control.ack","ts":1e400})");
  // The same 1e400 that passes above in unread members fails in ts, which has to fit an int64; the
  // type still comes through.
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.env.type, "control.ack");
  EXPECT_EQ(d.error->text, "json: cannot unmarshal number into field ts of type int64");
  // Invalid UTF-8 in a member that is read comes out as U+FFFD.
  d = decodeEnvelope(
      "{\"type\":\"control.ack\",\"ack\":{\"reason\":\"a\xFF"
      "b\"}}");
  ASSERT_FALSE(d.error) << d.error->text;
  // The literal is split because a hex escape takes in as many hex digits as follow, and 'b' is
  // one of them.
  EXPECT_EQ(d.env.ack->reason,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(DecodeEnvelopeTest, TextThatIsNotJson) {
  // Besides plain text and cut-off messages, the list has faults a lenient parser might let
  // through: text after the closing brace, a number with a leading zero, a comma before a closing
  // bracket, and a misspelt null inside the raw payload.
  for (const char* msg : {"", "hello", R"({"type":"control.ack")", R"({"type":"a"} x)",
                          R"({"type":"control.ack","x":01})", R"({"type":"control.ack","x":[1,]})",
                          R"({"type":"control.ack","payload":{"a":nul}})", R"([1,)", R"(nul)"}) {
    DecodedEnvelope d = decodeEnvelope(msg);
    EXPECT_TRUE(d.error) << msg;
    // Several of these texts have a readable type before the fault; it must not leak out of a
    // refused message.
    EXPECT_EQ(d.env.type, "") << msg;
  }
  DecodedEnvelope d = decodeEnvelope("null");  // an empty record, not an error
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.env.type, "");
}

}  // namespace
}  // namespace feed
