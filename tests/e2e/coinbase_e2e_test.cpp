// The feed binary's Coinbase connector against the simulator, end to end: the subscription and
// its log lines, envelopes on standard output, venue faults and reconnects, and books compared
// with the simulator's true book or with an independent rebuild of a replayed capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "feedsim_harness.h"
#include "paths.h"
#include "process.h"
#include "stdout_envelopes.h"

namespace feed {
namespace {

using namespace std::chrono_literals;
using test::Book;
using test::decodeEnvelope;
using test::describe;
using test::eventually;
using test::FeedSim;
using test::Process;
using test::splitValues;
using test::TempDir;
using ::testing::AnyOf;
using ::testing::Eq;
using Env = test::StdoutEnvelope;

// Generous: the machine is shared with builds, and nothing here waits longer than it must.
constexpr auto kWait = 30s;

using Levels = std::vector<test::Level>;                             // best first
using SymbolMap = std::vector<std::pair<std::string, std::string>>;  // canonical, native

// Rows keep the order the simulator sent them in, and callers compare them as best first, so
// nothing is sorted here. A price or size that is not a JSON string throws and so fails the test.
Levels parseRows(simdjson::dom::array rows) {
  Levels out;
  for (simdjson::dom::element row : rows) {
    // A string_view need not end in a null byte, which strtod relies on, hence the copies into
    // std::string below.
    std::string_view p = row.at(0).get_string(), s = row.at(1).get_string();
    out.emplace_back(std::strtod(std::string(p).c_str(), nullptr),
                     std::strtod(std::string(s).c_str(), nullptr));
  }
  return out;
}

// A log line on standard error: the logger's date and time, then exactly this message.
std::regex logLine(const std::string& messagePattern) {
  // The pattern is spliced in as a regular expression, so literal names with special characters
  // must pass through escapeRegex first. The anchors make regex_search accept the whole line or
  // nothing.
  return std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + messagePattern + "$");
}

// Puts a backslash before each character that has a meaning in a regular expression: "A.B" becomes
// "A\.B". In the replacement, $& stands for the matched character. A hyphen is left alone, since
// it is special only inside brackets, so "BTC-USD" comes back unchanged.
std::string escapeRegex(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Unix nanoseconds from the system clock, the unit of the envelopes' ts, so that the two can be
// compared directly.
std::int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2021-04-17T16:43:37.089723Z" (the capture's only form) to Unix nanoseconds.
std::int64_t utcNanos(const std::string& s) {
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read but does not add to sscanf's result, so 6 means that
  // every field was filled and consumed points just past the seconds.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    ADD_FAILURE() << "unexpected time form " << s;
    return 0;
  }
  // std::tm counts years from 1900 and months from 0, so 2021-04 is stored as 121 and 3.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::int64_t frac = 0;
  std::size_t i = static_cast<std::size_t>(consumed);
  if (i < s.size() && s[i] == '.') {
    // The digits read are padded to nine places: ".089723" gives 89723 after six digits, then
    // three more factors of ten make it 89723000 nanoseconds. Without a fraction, frac stays 0.
    int digits = 0;
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++digits)
      frac = frac * 10 + (s[i] - '0');
    for (; digits < 9; ++digits) frac *= 10;
  }
  // Whatever follows the fraction must be exactly "Z". A time with an offset such as "+02:00" is
  // reported as a failure rather than taken for UTC.
  EXPECT_EQ(s.substr(i), "Z") << s;
  // timegm reads the fields as UTC whatever the machine's time zone; mktime would shift the result
  // by the local offset.
  return static_cast<std::int64_t>(timegm(&tm)) * 1'000'000'000 + frac;
}

// Runs one simulator and one feed process per test. A test calls startSim, then startFeed, and
// from there steers the simulator through its control requests while it watches the feed's two
// output streams. The helpers read the feed's whole output afresh on each call, so a test can poll
// them until a condition holds, or take a count before an event and compare it afterwards.
class CoinbaseE2eTest : public ::testing::Test {
 protected:
  // The feed's log is shown only for a failed test. feed_ is still null when the failure came
  // before startFeed.
  void TearDown() override {
    if (HasFailure() && feed_) std::cerr << "feed stderr:\n" << feed_->err();
  }

  // Must run before startFeed, whose configuration takes the simulator's address from sim_.
  void startSim(const std::vector<std::string>& args) { sim_ = FeedSim::start(FEEDSIM_BIN, args); }

  // Writes the configuration and starts the feed on it. The symbols are kept in symbols_ because
  // expectBooksMatchSim walks them later. The short back-off, 100 ms up to 1000 ms, keeps the
  // reconnection tests quick.
  void startFeed(SymbolMap symbols, int bookDepth) {
    symbols_ = std::move(symbols);
    std::string canon, natives;
    // For {"ETH-USD", "ETH-USDC"} canon receives "ETH-USD" and natives "ETH-USD: ETH-USDC". The
    // separator is put in front of every entry but the first.
    for (const auto& [c, n] : symbols_) {
      canon += (canon.empty() ? "" : ", ") + c;
      natives += (natives.empty() ? "" : ", ") + c + ": " + n;
    }
    auto config = dir_.write("config.yml",
                             "name: feed\n"
                             "dry_run: true\n"
                             "book_depth: " +
                                 std::to_string(bookDepth) +
                                 "\n"
                                 "reconnect_base_ms: 100\n"
                                 "reconnect_max_ms: 1000\n"
                                 "symbols: [" +
                                 canon +
                                 "]\n"
                                 "venues:\n"
                                 "  - name: coinbase\n"
                                 "    ws_url: " +
                                 sim_->wsBase() +
                                 "/coinbase\n"
                                 "    symbols: {" +
                                 natives + "}\n");
    test::SpawnOptions opts;
    opts.args = {"-config", config};
    opts.env["NORVANE_API_KEY"] = std::nullopt;
    feed_ = Process::spawn(FEED_BIN, opts);
  }

  // The nth line on standard error that matches re.
  std::optional<std::string> waitErr(const std::regex& re, int nth = 1,
                                     std::chrono::milliseconds timeout = kWait) {
    // The predicate carries state: the && lets only matching lines raise the count, and it is true
    // just once, at the nth match. Tests pass 2 to wait for the line of the second connection, the
    // first connection's line being match number one.
    int seen = 0;
    return feed_->waitForErrLine(
        [&](const std::string& l) { return std::regex_search(l, re) && ++seen == nth; }, timeout);
  }

  // Decodes everything the feed has written so far, in output order. Earlier envelopes stay in the
  // list, so its size only grows and serves the tests as a measure of progress.
  std::vector<Env> envelopes(bool* layoutOk = nullptr) const {
    std::vector<Env> out;
    simdjson::dom::parser parser;
    for (const auto& v : splitValues(feed_->out(), layoutOk))
      out.push_back(decodeEnvelope(parser, v));
    return out;
  }

  // Searches from the end, so the first hit is the newest envelope of that type and symbol. The
  // symbol is the canonical name, not the venue's.
  static std::optional<Env> latest(const std::vector<Env>& envs, const std::string& type,
                                   const std::string& symbol) {
    for (auto it = envs.rbegin(); it != envs.rend(); ++it)
      if (it->type == type && it->symbol == symbol) return *it;
    return std::nullopt;
  }

  // Empty until the first snapshot envelope appears. An empty optional compares unequal to any
  // Book, so polling loops can compare the result directly without testing it first.
  std::optional<Book> latestSnapshot(const std::string& symbol) const {
    auto e = latest(envelopes(), "snapshot", symbol);
    return e ? std::optional<Book>(e->book) : std::nullopt;
  }

  // Any status but 200 marks the test as failed but does not stop it, and the body is returned all
  // the same. Requests that only steer the simulator ignore the result.
  std::string simGet(const std::string& target) const {
    auto reply = sim_->request(target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return reply.body;
  }

  // The simulator's true book (or, replaying, the book it rebuilt from what it sent).
  Book simBook(const std::string& native, int depth, bool* replayDone = nullptr) const {
    std::string body =
        simGet("/control/book?venue=coinbase&symbol=" + native + "&depth=" + std::to_string(depth));
    // The parser owns the memory that doc points into, so it has to outlive doc. parseRows turns
    // the rows into doubles before both go away.
    simdjson::dom::parser parser;
    simdjson::dom::element doc = parser.parse(body);
    if (replayDone) *replayDone = doc["replay_done"].get_bool();
    return {parseRows(doc["bids"].get_array()), parseRows(doc["asks"].get_array())};
  }

  // The subscribe messages the simulator has recorded, as raw text. The tests also use their
  // number as a count of connections: one entry means that the feed never had to subscribe again.
  std::vector<std::string> subscribes() const {
    std::string body = simGet("/control/stats");
    simdjson::dom::parser parser;
    simdjson::dom::element doc = parser.parse(body);
    std::vector<std::string> out;
    for (simdjson::dom::element s : doc["venues"]["coinbase"]["subscribes"].get_array())
      out.emplace_back(std::string_view(s));
    return out;
  }

  // Reads one integer from the simulator's Coinbase statistics. An unknown name throws and fails
  // the test instead of passing for zero.
  std::int64_t simCounter(const std::string& name) const {
    std::string body = simGet("/control/stats");
    simdjson::dom::parser parser;
    simdjson::dom::element doc = parser.parse(body);
    return doc["venues"]["coinbase"][name].get_int64();
  }

  // Waits until the connector's last published book of each symbol equals the simulator's
  // book to the configured depth, then compares them (so a mismatch shows both).
  void expectBooksMatchSim(int depth) {
    for (const auto& [canon, native] : symbols_) {
      // The result is dropped on purpose: on a timeout the comparison below fails and prints both
      // books. Callers pause the simulator first, because a moving book could change between the
      // two reads.
      eventually([&] { return latestSnapshot(canon) == simBook(native, depth); });
      auto got = latestSnapshot(canon);
      // ASSERT leaves only this helper, not the test that called it. It is needed here because got
      // is dereferenced below.
      ASSERT_TRUE(got) << "no snapshot envelope for " << canon;
      Book want = simBook(native, depth);
      EXPECT_EQ(*got, want) << canon << "\nfeed:\n"
                            << describe(*got) << "\nsim:\n"
                            << describe(want);
      EXPECT_EQ(want.bids.size(), static_cast<std::size_t>(depth))
          << "the comparison needs a book deeper than the depth";
    }
  }

  // Members are destroyed in reverse order, so the feed goes first, then the simulator it is
  // connected to, and last the directory that holds its configuration.
  TempDir dir_;
  std::unique_ptr<FeedSim> sim_;
  std::unique_ptr<Process> feed_;
  SymbolMap symbols_;
};

// Serves both as the feed's configured book_depth and as the depth asked of the simulator. The two
// must agree, or equal books would compare as different.
constexpr int kDepth = 10;

TEST_F(CoinbaseE2eTest, SubscribesAndStreamsEnvelopesOfTheTrueBook) {
  // Taken before either process starts, and t1 after the last envelope has been read, so every
  // envelope's time stamp has to fall between the two.
  const std::int64_t t0 = wallNow();
  startSim({"--seed", "7"});
  // Paused, the books the simulator reports are the ones it sends as snapshots.
  simGet("/control/pause");
  // ETH-USD is fed by a native product of another name: topics must carry the canonical one.
  startFeed({{"BTC-USD", "BTC-USD"}, {"ETH-USD", "ETH-USDC"}}, kDepth);

  // The loose pattern finds the line whatever it lists, and the exact check follows. A wrong list
  // then fails at once and shows the line, instead of running into the timeout. The ready lines
  // below are handled the same way.
  auto connected = waitErr(logLine("coinbase: connected — symbols=.*"));
  ASSERT_TRUE(connected) << "no connected line";
  // The products may be listed in either order, but they must be the venue's names: ETH-USDC, not
  // ETH-USD.
  EXPECT_TRUE(std::regex_search(
      *connected,
      logLine(R"(coinbase: connected — symbols=\[(BTC-USD ETH-USDC|ETH-USDC BTC-USD)\])")))
      << *connected;

  for (const auto& [canon, native] : symbols_) {
    // The ready line counts the whole book, not just the configured depth, so the simulator is
    // asked for far more than kDepth levels.
    Book whole = simBook(native, 1'000'000);
    auto ready = waitErr(
        logLine("coinbase: book " + escapeRegex(native) + R"( ready \(\d+ bids, \d+ asks\))"));
    ASSERT_TRUE(ready) << "no ready line for " << native;
    EXPECT_TRUE(
        std::regex_search(*ready, logLine("coinbase: book " + escapeRegex(native) + " ready \\(" +
                                          std::to_string(whole.bids.size()) + " bids, " +
                                          std::to_string(whole.asks.size()) + " asks\\)")))
        << *ready;
  }

  auto subs = subscribes();
  ASSERT_EQ(subs.size(), 1u);
  // The message is compared as text, so the order of its members and channels is fixed. Only the
  // order of the two products is left open.
  const std::string head =
      R"({"channels":["level2_batch","ticker","matches","heartbeat"],"product_ids":)";
  EXPECT_THAT(subs[0], AnyOf(Eq(head + R"(["BTC-USD","ETH-USDC"],"type":"subscribe"})"),
                             Eq(head + R"(["ETH-USDC","BTC-USD"],"type":"subscribe"})")));

  // The snapshots just received, then the books after a stretch of live updates.
  expectBooksMatchSim(kDepth);
  simGet("/control/resume");
  // True once every symbol has had all three types, so that the checks on each envelope below have
  // something of each kind to work on.
  auto allTypesSeen = [&] {
    auto envs = envelopes();
    for (const auto& [canon, native] : symbols_)
      for (const char* type : {"snapshot", "ticker", "trade"})
        if (!latest(envs, type, canon)) return false;
    return true;
  };
  ASSERT_TRUE(eventually(allTypesSeen))
      << feed_->out().size() << " bytes of output without every type";
  // Holds the simulator's book still while the feed catches up with what was already sent.
  simGet("/control/pause");
  expectBooksMatchSim(kDepth);

  bool layoutOk = false;
  auto envs = envelopes(&layoutOk);
  EXPECT_TRUE(layoutOk) << "standard output is not one envelope after another";
  const std::int64_t t1 = wallNow();
  // A symbol not yet seen starts at 0 through operator[], so its first trade id must be above 0
  // and each later one above the one before.
  std::map<std::string, long long> lastTradeId;
  const std::regex tradeId(R"(coinbase:(\d+))");
  bool volumeSeen = false;
  for (const auto& e : envs) {
    EXPECT_THAT(e.symbol, AnyOf(Eq("BTC-USD"), Eq("ETH-USD")));
    EXPECT_EQ(e.topic, "market.feed." + e.symbol + "." + e.type);
    EXPECT_EQ(e.source, "feed");
    // The simulator stamps matches with its own clock as it sends them.
    EXPECT_TRUE(e.ts >= t0 && e.ts <= t1) << e.type << " ts " << e.ts;
    if (e.type == "trade") {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(e.tradeId, m, tradeId)) << e.tradeId;
      long long id = std::stoll(m[1]);
      EXPECT_GT(id, lastTradeId[e.symbol]) << "trade ids must rise per product";
      lastTradeId[e.symbol] = id;
      EXPECT_GT(e.price, 0);
      EXPECT_GT(e.size, 0);
    }
    // A single ticker with a positive volume is enough for volumeSeen; the other tickers may carry
    // none.
    if (e.type == "ticker") {
      EXPECT_THAT(e.side, AnyOf(Eq(""), Eq("buy"), Eq("sell")));
      volumeSeen = volumeSeen || e.volume24h > 0;
    }
  }
  EXPECT_TRUE(volumeSeen) << "no ticker carried the venue's 24-hour volume";
}

TEST_F(CoinbaseE2eTest, MalformedMessagesAreIgnoredSilentlyAndTheBookGoesOn) {
  startSim({"--seed", "11"});
  startFeed({{"BTC-USD", "BTC-USD"}}, kDepth);
  ASSERT_TRUE(waitErr(logLine(R"(coinbase: book BTC-USD ready \(\d+ bids, \d+ asks\))")));
  // Counted once the start-up lines are out. The end of the test expects the same number, so a
  // line of any kind after this point fails it.
  const std::size_t linesBefore = feed_->errLines().size();

  // The last two texts decode to [1,2, an array cut short, and to null, which is valid JSON but
  // not an object.
  for (const char* fault : {"kind=garbage", "kind=wrongtype", "kind=wrongtype&field=changes",
                            "kind=garbage&text=%5B1%2C2", "kind=garbage&text=null"})
    simGet(std::string("/control/fault?venue=coinbase&") + fault);
  // Shows that all five faults took effect. Without this, a feed that logs nothing would prove
  // nothing.
  EXPECT_EQ(simCounter("faults_applied"), 5);

  // Updates sent after the faults keep reaching the book.
  const std::size_t envelopesAtFault = envelopes().size();
  ASSERT_TRUE(eventually([&] { return envelopes().size() >= envelopesAtFault + 20; }));
  simGet("/control/pause");
  expectBooksMatchSim(kDepth);

  EXPECT_EQ(feed_->errLines().size(), linesBefore) << "a malformed message was logged";
  EXPECT_EQ(subscribes().size(), 1u) << "the connection did not survive";
  // The wrong-typed match ("trade_id":"12") reports nothing, neither as 12 nor as 0.
  for (const auto& e : envelopes()) {
    if (e.type != "trade") continue;
    EXPECT_THAT(e.tradeId, ::testing::Not(AnyOf(Eq("coinbase:12"), Eq("coinbase:0"))));
  }
}

// Members nobody reads may hold numbers beyond 64 bits and beyond double: a lost l2update
// would leave the book silently different from the venue's.
TEST_F(CoinbaseE2eTest, OddMembersNeverCostAnUpdate) {
  startSim({"--seed", "12"});
  startFeed({{"BTC-USD", "BTC-USD"}}, kDepth);
  ASSERT_TRUE(waitErr(logLine(R"(coinbase: book BTC-USD ready \(\d+ bids, \d+ asks\))")));
  simGet("/control/fault?venue=coinbase&kind=odd_members&count=40");
  // Waits until no odd update is pending before the pause, so that the books are compared after
  // all of them have gone out.
  ASSERT_TRUE(eventually([&] { return simCounter("odd_updates_pending") == 0; }));
  simGet("/control/pause");
  expectBooksMatchSim(kDepth);
}

TEST_F(CoinbaseE2eTest, VenueErrorEndsTheConnectionAndResubscribes) {
  startSim({"--seed", "3"});
  startFeed({{"BTC-USD", "BTC-USD"}}, kDepth);
  const auto ready = logLine(R"(coinbase: book BTC-USD ready \(\d+ bids, \d+ asks\))");
  ASSERT_TRUE(waitErr(ready));

  simGet("/control/fault?venue=coinbase&kind=error&message=Venue%20is%20overloaded");
  // The match results point into *line rather than copying it, so line must stay alive and
  // unchanged while m is used.
  std::smatch m;
  auto line = waitErr(logLine(R"(coinbase: server error: (.*) — reconnecting in (\d+)ms)"));
  ASSERT_TRUE(line) << "no server error line";
  ASSERT_TRUE(std::regex_search(
      *line, m, logLine(R"(coinbase: server error: (.*) — reconnecting in (\d+)ms)")));
  EXPECT_EQ(m[1], "Venue is overloaded");
  int wait = std::stoi(m[2]);
  // The configured base is 100 ms, and the accepted range leaves ten percent either way for
  // jitter.
  EXPECT_TRUE(wait >= 90 && wait <= 110) << "first back-off of a 100 ms base: " << wait;

  ASSERT_TRUE(waitErr(logLine("coinbase: connected — symbols=\\[BTC-USD\\]"), 2))
      << "no reconnection";
  ASSERT_TRUE(waitErr(ready, 2)) << "the book was not rebuilt";
  auto subs = subscribes();
  ASSERT_EQ(subs.size(), 2u);
  // The second connection must ask for exactly what the first one did.
  EXPECT_EQ(subs[1], subs[0]);
  const std::size_t before = envelopes().size();
  EXPECT_TRUE(eventually([&] { return envelopes().size() > before; }))
      << "no envelopes after reconnecting";
}

// Level2 carries no sequence numbers: an update lost so that the book stays crossed is noticed
// only by the crossing, and repaired by connecting again, which brings a fresh snapshot. Before,
// the book stayed wrong until the connection happened to end for another reason.
TEST_F(CoinbaseE2eTest, BookLeftCrossedByALostUpdateIsRebuilt) {
  startSim({"--seed", "13"});
  startFeed({{"BTC-USD", "BTC-USD"}, {"ETH-USD", "ETH-USD"}}, kDepth);
  const auto connected = logLine(R"(coinbase: connected — symbols=\[.*\])");
  const auto ready = logLine(R"(coinbase: book BTC-USD ready \(\d+ bids, \d+ asks\))");
  ASSERT_TRUE(waitErr(ready));

  simGet("/control/fault?venue=coinbase&kind=stale_ask&symbol=BTC-USD&bps=2&ms=5000");
  const auto crossed = logLine(
      R"(coinbase: book BTC-USD crossed \(bid ([\d.]+) >= ask ([\d.]+)\) for (\d+) updates — )"
      R"(reconnecting in \d+ms)");
  auto line = waitErr(crossed);
  ASSERT_TRUE(line) << "the crossed book was not noticed";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, crossed));
  // The prices in the log line must themselves show the crossing: a bid at or above the ask.
  EXPECT_GE(std::stod(m[1]), std::stod(m[2]));
  EXPECT_GT(std::stoi(m[3]), 1) << "one crossed update is not yet a reason to reconnect";
  EXPECT_EQ(simCounter("stale_asks_withheld"), 1);

  ASSERT_TRUE(waitErr(connected, 2)) << "no reconnection";
  ASSERT_TRUE(waitErr(ready, 2)) << "the book was not rebuilt";
  // Twenty more envelopes give the rebuilt book live updates to follow before it is compared, and
  // give a repeated crossing a chance to show.
  const std::size_t before = envelopes().size();
  ASSERT_TRUE(eventually([&] { return envelopes().size() > before + 20; }));
  simGet("/control/pause");
  expectBooksMatchSim(kDepth);
  EXPECT_EQ(subscribes().size(), 2u);
  int crossedLines = 0;
  // Each comparison adds 1 or 0. Counting over the whole log makes sure that one fault caused one
  // reconnection, in step with the two subscriptions above.
  for (const auto& l : feed_->errLines()) crossedLines += l.find(" crossed ") != std::string::npos;
  EXPECT_EQ(crossedLines, 1) << "the rebuilt book was found crossed again";
}

TEST_F(CoinbaseE2eTest, CloseFrameEndsTheReadAtOnceEvenIfTheVenueKeepsTcpOpen) {
  startSim({"--seed", "9"});
  startFeed({{"BTC-USD", "BTC-USD"}}, kDepth);
  const auto ready = logLine(R"(coinbase: book BTC-USD ready \(\d+ bids, \d+ asks\))");
  ASSERT_TRUE(waitErr(ready));

  // The venue says goodbye, then neither reads the answer nor drops the connection.
  simGet("/control/fault?venue=coinbase&kind=close_frame_hold&code=1000&reason=bye");
  // The 10 s bound below lies well above the expected second and well below the 30 s deadline, so
  // a slow machine passes while a feed that waits for the deadline does not.
  const auto closedAt = std::chrono::steady_clock::now();
  auto line = waitErr(logLine(R"(coinbase: (.+) — reconnecting in \d+ms)"));
  ASSERT_TRUE(line) << "the connection was not ended";
  // About a second for the venue to drop TCP; the 30 s read deadline is what this must not be.
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 10s);
  // The close code and the reason from the fault request, 1000 and "bye", must both reach the log
  // line.
  EXPECT_TRUE(std::regex_search(
      *line,
      logLine(R"(coinbase: read: websocket: close 1000 \(normal\): bye — reconnecting in \d+ms)")))
      << *line;

  ASSERT_TRUE(waitErr(logLine("coinbase: connected — symbols=\\[BTC-USD\\]"), 2))
      << "no reconnection";
  ASSERT_TRUE(waitErr(ready, 2)) << "the book was not rebuilt";
  const std::size_t before = envelopes().size();
  ASSERT_TRUE(eventually([&] { return envelopes().size() > before + 10; }));
  simGet("/control/pause");
  expectBooksMatchSim(kDepth);
  EXPECT_EQ(subscribes().size(), 2u);
}

TEST_F(CoinbaseE2eTest, ThirtySecondsOfSilenceEndTheConnection) {
  startSim({"--seed", "5"});
  startFeed({{"BTC-USD", "BTC-USD"}}, kDepth);
  ASSERT_TRUE(waitErr(logLine(R"(coinbase: book BTC-USD ready \(\d+ bids, \d+ asks\))")));
  const std::size_t linesBefore = feed_->errLines().size();

  // The silence of 60 s outlasts the 30 s read deadline, so the connection cannot be revived by
  // data before the deadline has passed.
  simGet("/control/fault?venue=coinbase&kind=silence&ms=60000");
  const auto silencedAt = std::chrono::steady_clock::now();
  // The default wait of 30 s would run out at about the same moment as the deadline. 50 s leaves
  // room for it and still ends before the silence does.
  auto line = waitErr(logLine(R"(coinbase: read: .+ — reconnecting in \d+ms)"), 1, 50s);
  ASSERT_TRUE(line) << "the silent connection was not ended";
  auto after = std::chrono::steady_clock::now() - silencedAt;
  // The clock starts only after the fault request has returned, so the measured time can be a
  // little under 30 s; hence 29 s.
  EXPECT_GE(after, 29s) << "ended before the read deadline";
  auto lines = feed_->errLines();
  ASSERT_GT(lines.size(), linesBefore);
  // Indexes start at 0, so linesBefore is the index of the first line written after the count was
  // taken. It has to be the read error itself.
  EXPECT_EQ(lines[linesBefore], *line) << "other lines while silent";
  ASSERT_TRUE(waitErr(logLine("coinbase: connected — symbols=\\[BTC-USD\\]"), 2))
      << "no reconnection";
  EXPECT_EQ(subscribes().size(), 2u);
}

// A small capture replayed exactly: the trades' identifiers, time stamps and sides.
TEST_F(CoinbaseE2eTest, TradesCarryTheMatchTimeAndTheTakersSide) {
  // Each line is a receive time, a colon and the message. The second product's last_match is
  // expected as an ordinary trade, and its time has an offset: 18:43:37.5+02:00 is 16:43:37.5 UTC.
  // The l2updates carry new sizes for a level, not differences: after trade 101 takes 0.5 of the 1
  // on offer at 10.5, the update states the 0.5 that is left.
  auto capture = dir_.write("trades.ws", R"(1618677817.0: {"type":"subscriptions","channels":[]}
1618677817.1: {"type":"snapshot","product_id":"AAA-USD","bids":[["10.0","1"],["9.5","2"]],"asks":[["10.5","1"]]}
1618677817.2: {"type":"snapshot","product_id":"BBB-USD","bids":[["20","1"]],"asks":[["21","1"]]}
1618677817.3: {"type":"match","trade_id":101,"side":"sell","size":"0.5","price":"10.5","product_id":"AAA-USD","time":"2021-04-17T16:43:37.089723Z"}
1618677817.4: {"type":"l2update","product_id":"AAA-USD","changes":[["sell","10.5","0.5"]],"time":"2021-04-17T16:43:37.1Z"}
1618677817.5: {"type":"last_match","trade_id":55,"side":"sell","size":"2","price":"20","product_id":"BBB-USD","time":"2021-04-17T18:43:37.5+02:00"}
1618677817.6: {"type":"l2update","product_id":"BBB-USD","changes":[["buy","19.5","3"]],"time":"2021-04-17T16:43:37.6Z"}
1618677817.7: {"type":"match","trade_id":102,"side":"buy","size":"1.25","price":"10","product_id":"AAA-USD","time":"2021-04-17T16:43:38.000000001Z"}
1618677817.8: {"type":"l2update","product_id":"AAA-USD","changes":[["buy","10.0","0.75"]],"time":"2021-04-17T16:43:38.1Z"}
)");
  startSim({"--replay-coinbase", capture, "--rate", "20"});
  startFeed({{"AAA-USD", "AAA-USD"}, {"BBB-USD", "BBB-USD"}}, kDepth);

  // The last trade of each product comes before its last book change, so the final ticker
  // carries that trade's side.
  auto done = [&] {
    auto envs = envelopes();
    auto a = latest(envs, "ticker", "AAA-USD"), b = latest(envs, "ticker", "BBB-USD");
    // A match names the maker's side, and the envelope the taker's, which is the opposite. Trade
    // 102 has "buy", so AAA-USD must end on "sell"; trade 55 has "sell", so BBB-USD must end on
    // "buy". Trade 101 would give AAA-USD "buy", so the wait cannot end on that one.
    return a && b && a->side == "sell" && b->side == "buy";
  };
  EXPECT_TRUE(eventually(done)) << feed_->out();

  struct Want {
    std::string symbol, id;
    double price, size;
    std::int64_t ts;
  };
  // In capture order across both products. The digit separator divides whole seconds from
  // nanoseconds: .089723 s is 089723000, and the last trade's single nanosecond must survive,
  // which a double holding seconds would lose.
  const std::vector<Want> want = {
      {"AAA-USD", "coinbase:101", 10.5, 0.5, 1618677817'089723000},
      {"BBB-USD", "coinbase:55", 20, 2, 1618677817'500000000},
      {"AAA-USD", "coinbase:102", 10, 1.25, 1618677818'000000001},
  };
  std::vector<Env> trades;
  for (const auto& e : envelopes())
    if (e.type == "trade") trades.push_back(e);
  // Stops the test on a different count, since the loop below indexes trades by want's size.
  ASSERT_EQ(trades.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(trades[i].symbol, want[i].symbol) << i;
    EXPECT_EQ(trades[i].topic, "market.feed." + want[i].symbol + ".trade") << i;
    EXPECT_EQ(trades[i].tradeId, want[i].id) << i;
    EXPECT_EQ(trades[i].price, want[i].price) << i;
    EXPECT_EQ(trades[i].size, want[i].size) << i;
    EXPECT_EQ(trades[i].ts, want[i].ts) << i;
  }
}

// The real Coinbase capture, replayed: the connector's final books against a rebuild of the
// same messages made here, and every trade against its match.
TEST_F(CoinbaseE2eTest, ReplayedCaptureEndsWithTheRebuiltBooks) {
  const std::string capture =
      test::sharedDataDir() + "/real/coinbase_exchange/cryptofeed_2021-04-17_COINBASE.ws.28.0";
  if (!std::filesystem::exists(capture))
    GTEST_SKIP() << "recorded Coinbase capture not found at " << capture
                 << " (set FEED_SHARED_DATA_DIR to the shared data directory)";
  const std::vector<std::string> products = {"NU-GBP", "SKL-GBP", "BAND-GBP", "YFI-BTC"};
  constexpr int kBookDepth = 25;

  struct Match {
    std::int64_t ts;
    double price, size;
  };
  // With parsed keys, "10.0" and "10" are one level. The maps sort by rising price, so the best
  // bid is the last entry and the best ask the first.
  std::map<std::string, std::map<double, double>> bids, asks;  // keyed by parsed price
  std::map<std::string, std::pair<std::size_t, std::size_t>> snapshotRows;
  std::map<std::string, std::map<std::string, Match>> matches;  // product -> trade id -> match
  {
    std::ifstream in(capture);
    ASSERT_TRUE(in) << capture;
    simdjson::dom::parser parser;
    std::string line;
    auto number = [](std::string_view s) { return std::strtod(std::string(s).c_str(), nullptr); };
    while (std::getline(in, line)) {
      // Received frames only: "<receive time>: <json>" (std::regex is too deep for these lines).
      auto colon = line.find(": {");
      // The text before the colon must consist of digits and dots alone: in "1618677817.1: {" the
      // first other character is the colon itself, at index 12. Any other line is skipped.
      if (colon == std::string::npos || colon == 0 ||
          line.find_first_not_of("0123456789.") != colon)
        continue;
      // Skips the colon and the space, so that parsing starts at the brace.
      simdjson::dom::element doc = parser.parse(line.substr(colon + 2));
      std::string_view type = doc["type"], product;
      // get returns an error code, so messages without a product_id are skipped here instead of
      // throwing.
      if (doc["product_id"].get(product)) continue;
      std::string p(product);
      if (std::find(products.begin(), products.end(), p) == products.end()) continue;
      // A positive size sets the level and a zero size removes it. In a snapshot a zero row is
      // merely left out, as there is nothing older to remove.
      auto apply = [&](std::map<double, double>& side, std::string_view px, std::string_view sz,
                       bool snapshot) {
        double size = number(sz);
        if (size > 0)
          side[number(px)] = size;
        else if (!snapshot)
          side.erase(number(px));
      };
      if (type == "snapshot") {
        // A snapshot replaces the book, so levels from an earlier one must not survive it.
        bids[p].clear();
        asks[p].clear();
        auto b = doc["bids"].get_array().value(), a = doc["asks"].get_array().value();
        // Counts the rows as sent, before apply drops or merges any, because the feed's ready line
        // is checked against these numbers.
        snapshotRows[p] = {b.size(), a.size()};
        for (simdjson::dom::element r : b) apply(bids[p], r.at(0), r.at(1), true);
        for (simdjson::dom::element r : a) apply(asks[p], r.at(0), r.at(1), true);
      } else if (type == "l2update") {
        // A change holds side, price and size in that order, one place further along than in a
        // snapshot row.
        for (simdjson::dom::element r : doc["changes"].get_array())
          apply(std::string_view(r.at(0)) == "buy" ? bids[p] : asks[p], r.at(1), r.at(2), false);
      } else if (type == "match" || type == "last_match") {
        // Keyed by the id as decimal text, the form in which envelopes carry it. An id that occurs
        // twice for a product overwrites itself and so counts as one trade.
        matches[p][std::to_string(doc["trade_id"].get_int64().value())] = {
            utcNanos(std::string(std::string_view(doc["time"]))), number(doc["price"]),
            number(doc["size"])};
      }
    }
  }
  ASSERT_EQ(snapshotRows.size(), products.size()) << "a product has no snapshot in the capture";

  // Heartbeats keep the connection alive once the capture is played out.
  startSim({"--replay-coinbase", capture, "--rate", "200"});
  SymbolMap symbols;
  for (const auto& p : products) symbols.emplace_back(p, p);
  startFeed(symbols, kBookDepth);

  for (const auto& p : products) {
    auto [nb, na] = snapshotRows[p];
    EXPECT_TRUE(waitErr(logLine("coinbase: book " + escapeRegex(p) + " ready \\(" +
                                std::to_string(nb) + " bids, " + std::to_string(na) + " asks\\)")))
        << "no ready line for " << p << " with the capture's row counts";
  }
  bool replayDone = false;
  ASSERT_TRUE(eventually(
      [&] {
        // Only the flag matters here; the book is discarded, and depth 1 keeps the reply small.
        simBook(products.front(), 1, &replayDone);
        return replayDone;
      },
      120s))
      << "the replay did not finish";

  for (const auto& p : products) {
    Book want;
    // Bids are walked backwards, from the highest price down, and asks forwards, from the lowest
    // up, so both come out best first and stop at kBookDepth levels.
    for (auto it = bids[p].rbegin(); it != bids[p].rend() && want.bids.size() < kBookDepth; ++it)
      want.bids.emplace_back(it->first, it->second);
    for (auto it = asks[p].begin(); it != asks[p].end() && want.asks.size() < kBookDepth; ++it)
      want.asks.emplace_back(it->first, it->second);
    // The simulator may have sent its last message before the feed has handled it, so the feed is
    // given time to catch up. As in expectBooksMatchSim, the checks below decide.
    eventually([&] { return latestSnapshot(p) == want; });
    auto got = latestSnapshot(p);
    ASSERT_TRUE(got) << "no snapshot envelope for " << p;
    EXPECT_EQ(*got, want) << p << "\nfeed:\n" << describe(*got) << "\nrebuilt:\n" << describe(want);
  }

  std::size_t wantTrades = 0;
  for (const auto& [p, byId] : matches) wantTrades += byId.size();
  ASSERT_GT(wantTrades, 0u);
  // The symbol is part of the key because matches are kept per product, and two products may use
  // the same id.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& e : envelopes()) {
    if (e.type != "trade") continue;
    // rfind from position 0 can match only at the very start, so this is a prefix test. The prefix
    // has 9 characters, which is where substr begins below.
    ASSERT_EQ(e.tradeId.rfind("coinbase:", 0), 0u) << e.tradeId;
    std::string id = e.tradeId.substr(9);
    EXPECT_TRUE(seen.emplace(e.symbol, id).second) << "trade reported twice: " << e.tradeId;
    auto it = matches[e.symbol].find(id);
    // Must stop the test, since it is dereferenced next. A symbol without matches gets an empty
    // map from operator[] and fails here too.
    ASSERT_NE(it, matches[e.symbol].end())
        << e.symbol << " " << e.tradeId << " is not in the capture";
    EXPECT_EQ(e.ts, it->second.ts) << e.tradeId;
    EXPECT_EQ(e.price, it->second.price) << e.tradeId;
    EXPECT_EQ(e.size, it->second.size) << e.tradeId;
  }
  // No trade was seen twice and each one is in the capture, so equal counts mean that none is
  // missing.
  EXPECT_EQ(seen.size(), wantTrades) << "every match and last_match gives one trade";
  EXPECT_EQ(subscribes().size(), 1u) << "the capture was played more than once";
}

}  // namespace
}  // namespace feed
