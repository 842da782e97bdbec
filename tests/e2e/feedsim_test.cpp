// The simulator's venue side, as the connectors rely on it: the Coinbase subscription flow, a
// Binance REST snapshot that lines up with the diff stream, scripted gap and HTTP faults, and the
// venues of one market pricing it alike, with the composite book the simulator reports.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "feedsim_harness.h"
#include "net/http_client.h"
#include "net/ws_client.h"

namespace feed {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Runs one coroutine to its end on a private io_context.
template <class T>
T runSync(boost::asio::awaitable<T> task) {
  // The context belongs to this call alone, so run() returns once the coroutine and whatever it
  // started on the context have finished. The calling thread does all the work, which is why
  // callers may capture their locals by reference.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // Rethrowing here carries the coroutine's exception out of io.run() to the caller, so the
    // dereference of out below is reached only after a value was stored.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Opens url, sends first (if any), and collects messages until done says so, a read fails,
// or limit passes.
using Done = std::function<bool(const std::vector<std::string>&)>;
// done is called once with an empty list before the first read and then once after each message.
// Predicates must therefore check for an empty list before using back(), and may count messages as
// they go. It runs on the reading thread, so a control request made inside it holds up further
// reads until it returns.
std::vector<std::string> collect(const std::string& url, const std::string& first, Done done,
                                 std::chrono::milliseconds limit = 10s) {
  // The closure is a temporary that lives until runSync returns, so its reference captures stay
  // valid for the coroutine's whole life.
  return runSync([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto ctx = CancelContext::makeRoot();
    std::vector<std::string> got;
    auto dialed = co_await net::WsConnection::dial(*ctx, url, {}, std::string());
    if (!dialed) co_return got;
    if (!first.empty() && !co_await (*dialed)->writeText(first, 5s)) co_return got;
    // The limit starts after dialing and subscribing, and is looked at only between reads, so a
    // read already under way can end a little later than it.
    auto end = std::chrono::steady_clock::now() + limit;
    std::string msg;
    while (!done(got) && std::chrono::steady_clock::now() < end) {
      // A failed read ends the collection without an error and keeps what came before. Callers
      // have to check the result, or their own counters, to tell success from an early end.
      if (!co_await (*dialed)->read(msg, 5s)) break;
      got.push_back(msg);
    }
    co_return got;
  }());
}

// A missing key and a value that is not a string both give the empty string, so a comparison with
// an expected type simply fails.
std::string field(simdjson::dom::element e, const char* key) {
  std::string_view s;
  if (e[key].get(s)) return {};
  return std::string(s);
}
// A missing or non-integer value gives -1, which the tests also use as "none yet" for update ids.
std::int64_t number(simdjson::dom::element e, const char* key) {
  std::int64_t v = -1;
  if (e[key].get(v)) return -1;
  return v;
}

using Side = std::map<double, double>;
// Quantities are absolute: a row replaces the level, and zero removes it, so applying the same row
// twice does no harm. Doubles work as keys because equal decimal values parse to the same double.
// The ASSERT leaves only this helper, not the calling test.
void applyRows(simdjson::dom::element rows, Side& side) {
  for (simdjson::dom::element row : rows.get_array()) {
    std::string_view p, q;
    ASSERT_FALSE(row.at(0).get(p) || row.at(1).get(q));
    double price = std::stod(std::string(p)), qty = std::stod(std::string(q));
    if (qty == 0)
      side.erase(price);
    else
      side[price] = qty;
  }
}

// A book side as exact integers: prices and sizes in units of 1e-8, best first.
using Exact = std::vector<std::pair<std::int64_t, std::int64_t>>;
struct ExactBook {
  Exact bids, asks;
};

// "123.45" becomes "123" + "45000000", that is 12345000000. Text without a dot gets eight zeros.
// More than eight decimals fails the test, as resize would cut digits off. Integers let sizes be
// summed and compared without rounding.
std::int64_t e8(std::string_view text) {
  auto dot = text.find('.');
  std::string frac = dot == std::string_view::npos ? "" : std::string(text.substr(dot + 1));
  EXPECT_LE(frac.size(), 8u) << text;
  frac.resize(8, '0');
  return std::stoll(std::string(text.substr(0, dot)) + frac);
}

// Rows keep the order of the document, so a side sent in the wrong order shows up when it is
// compared with a merged book. The values are copied out, which leaves the parser free for the
// next document.
ExactBook exactBook(simdjson::dom::element doc) {
  ExactBook b;
  for (auto [key, side] : {std::pair{"bids", &b.bids}, std::pair{"asks", &b.asks}}) {
    for (simdjson::dom::element row : doc[key].get_array()) {
      std::string_view p = row.at(0).get_string(), q = row.at(1).get_string();
      side->emplace_back(e8(p), e8(q));
    }
  }
  return b;
}

// Sizes at equal prices summed, each side cut to depth; summed counts the levels with several.
ExactBook mergeExact(const std::vector<ExactBook>& books, std::size_t depth, int& summed) {
  // Each price maps to the summed size and the number of rows that met there. Sizes 2 and 3 at one
  // price give {5, 2}, which counts as one summed level.
  std::map<std::int64_t, std::pair<std::int64_t, int>> bids, asks;
  for (const auto& b : books) {
    for (auto [p, q] : b.bids) bids[p].first += q, ++bids[p].second;
    for (auto [p, q] : b.asks) asks[p].first += q, ++asks[p].second;
  }
  ExactBook m;
  summed = 0;
  // Only levels that make the cut are counted in summed, over both sides together; a shared price
  // beyond depth does not count.
  auto take = [&](auto first, auto last, Exact& out) {
    for (; first != last && out.size() < depth; ++first) {
      out.emplace_back(first->first, first->second.first);
      if (first->second.second > 1) ++summed;
    }
  };
  // The maps ascend by price, so bids are walked backwards to put the highest first, while asks
  // are already best first.
  take(bids.rbegin(), bids.rend(), m.bids);
  take(asks.begin(), asks.end(), m.asks);
  return m;
}

// Both sides must have at least one level. The result is in units of 1e-8, which cancel out in the
// ratios the tests take.
double mid(const ExactBook& b) { return (b.bids[0].first + b.asks[0].first) * 0.5; }

// GoogleTest builds a new fixture for each test, and with it a new sim_, so every test sets up the
// books, pauses and faults it needs for itself.
class FeedSimTest : public ::testing::Test {
 protected:
  // Books are made on first use: by a Coinbase subscription and by a Binance snapshot request.
  void makeBooks(const std::vector<std::string>& coinbase,
                 const std::vector<std::string>& binance) {
    // Builds the inside of a JSON array: BTC-USD and ETH-USD become "BTC-USD","ETH-USD", with a
    // comma only before the second and later ids.
    std::string ids;
    for (const auto& id : coinbase) ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
    const std::string sub = R"({"type":"subscribe","product_ids":[)" + ids +
                            R"(],"channels":["level2_batch","ticker","matches","heartbeat"]})";
    std::size_t snapshots = 0;
    collect(sim_.wsUrl("/coinbase"), sub, [&](const std::vector<std::string>& m) {
      // Looking at the last message alone is enough, because collect calls this once per message;
      // a second call for the same message would count its snapshot twice.
      if (!m.empty() && m.back().find(R"("type":"snapshot")") != std::string::npos) ++snapshots;
      return snapshots == coinbase.size();
    });
    ASSERT_EQ(snapshots, coinbase.size());
    for (const auto& sym : binance) sim_.get("/binance/fapi/v1/depth?symbol=" + sym + "&limit=5");
  }

  // The parser is only scratch space, since the returned book holds copies. body hands back the
  // raw text for checks on what ExactBook drops, such as the way prices are written or the
  // summed_levels field.
  ExactBook book(const std::string& query, simdjson::dom::parser& parser,
                 std::string* body = nullptr) {
    std::string text = sim_.get("/control/book?" + query);
    if (body) *body = text;
    return exactBook(parser.parse(text).value());
  }

  test::FeedSim sim_{FEEDSIM_BIN, {"--rate", "50"}};
};

TEST_F(FeedSimTest, CoinbaseSubscribeGivesSnapshotsAndUpdatesForTheRequestedProducts) {
  const std::string sub = R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],)"
                          R"("channels":["level2_batch","ticker","matches","heartbeat"]})";
  std::set<std::string> snapshots, updates;
  // Sets of product ids make repeated updates for one product count once, so collecting goes on
  // until both products have sent a snapshot and an update, or the limit passes and the
  // comparisons below fail.
  auto got = collect(sim_.wsUrl("/coinbase"), sub, [&](const std::vector<std::string>& m) {
    simdjson::dom::parser p;
    simdjson::dom::element e;
    if (m.empty() || p.parse(m.back()).get(e)) return false;
    if (field(e, "type") == "snapshot") snapshots.insert(field(e, "product_id"));
    if (field(e, "type") == "l2update") updates.insert(field(e, "product_id"));
    return snapshots.size() == 2 && updates.size() == 2;
  });
  ASSERT_FALSE(got.empty());
  simdjson::dom::parser p;
  EXPECT_EQ(field(p.parse(got[0]).value(), "type"), "subscriptions") << got[0];
  EXPECT_EQ(snapshots, (std::set<std::string>{"BTC-USD", "ETH-USD"}));
  EXPECT_EQ(updates, (std::set<std::string>{"BTC-USD", "ETH-USD"}));
  // Nothing about products that were not asked for.
  for (const auto& m : got) EXPECT_EQ(m.find("SOL-USD"), std::string::npos) << m;
}

TEST_F(FeedSimTest, BinanceRestSnapshotPlusLaterDiffsEqualsTheTrueBook) {
  const std::string url = sim_.wsUrl("/binance/public/stream?streams=btcusdt@depth@100ms");
  std::string snapshot;
  std::size_t atSnapshot = 0;
  std::int64_t finalId = -1;
  // The snapshot is fetched once diffs flow; later the generator is paused, and collecting ends
  // with the diff that brings the stream up to the paused book.
  auto diffs = collect(
      url, "",
      [&](const std::vector<std::string>& m) {
        // Waiting for three diffs puts some of the stream before the snapshot, so the loop below
        // can meet diffs that the snapshot already contains.
        if (snapshot.empty() && m.size() >= 3) {
          // A thousand levels a side are asked for though only the best hundred are compared, so a
          // level that later moves into the top hundred is already held.
          snapshot = sim_.get("/binance/fapi/v1/depth?symbol=BTCUSDT&limit=1000");
          atSnapshot = m.size();
        }
        if (finalId < 0 && !snapshot.empty() && m.size() >= atSnapshot + 20) {
          // The pause must come before the id is read: with the generator still running, the book
          // would move past finalId and could not be compared with the last diff.
          sim_.get("/control/pause");
          simdjson::dom::parser bp;
          finalId = number(
              bp.parse(sim_.get("/control/book?venue=binance&symbol=BTCUSDT&depth=1")).value(),
              "lastUpdateId");
        }
        if (finalId < 0) return false;
        simdjson::dom::parser lp;
        // m.back() exists here, as finalId is set only after at least 23 messages.
        return number(lp.parse(m.back())["data"].value(), "u") >= finalId;
      },
      15s);
  ASSERT_FALSE(snapshot.empty());
  ASSERT_GE(diffs.size(), atSnapshot + 20);

  simdjson::dom::parser p;
  simdjson::dom::element snap = p.parse(snapshot).value();
  const std::int64_t lastId = number(snap, "lastUpdateId");
  Side bids, asks;
  applyRows(snap["bids"].value(), bids);
  applyRows(snap["asks"].value(), asks);

  // -1 means that no diff has been applied yet, which selects the spanning check for the first one
  // and the chain check for the rest.
  std::int64_t prevU = -1;
  int applied = 0;
  simdjson::dom::parser dp;
  for (const auto& text : diffs) {
    simdjson::dom::element d = dp.parse(text)["data"].value();
    std::int64_t U = number(d, "U"), u = number(d, "u"), pu = number(d, "pu");
    // With lastId 100, a diff ending at 99 is skipped, and one covering 98 to 105 is the first
    // applied; the next must then carry pu 105. A diff ending exactly at 100 is applied too, which
    // is harmless because its quantities are absolute.
    if (u < lastId) continue;  // older than the snapshot
    if (prevU < 0) {
      ASSERT_LE(U, lastId) << "first diff after the snapshot must span it";
    } else {
      ASSERT_EQ(pu, prevU) << "diffs must chain by pu";
    }
    applyRows(d["b"].value(), bids);
    applyRows(d["a"].value(), asks);
    prevU = u;
    ++applied;
  }
  ASSERT_GT(applied, 10);

  simdjson::dom::parser bp;
  simdjson::dom::element truth =
      bp.parse(sim_.get("/control/book?venue=binance&symbol=BTCUSDT&depth=100")).value();
  // Equal ids show that both books stand at the same update, without which comparing their levels
  // would mean nothing.
  EXPECT_EQ(number(truth, "lastUpdateId"), prevU);
  Side tb, ta;
  applyRows(truth["bids"].value(), tb);
  applyRows(truth["asks"].value(), ta);
  ASSERT_EQ(tb.size(), 100u);
  // Our top 100 per side against the simulator's.
  Side ob(std::prev(bids.end(), 100), bids.end()), oa(asks.begin(), std::next(asks.begin(), 100));
  // ob takes the end of its map and oa the start of its own, because the best bid is the highest
  // price and the best ask the lowest.
  EXPECT_EQ(ob, tb);
  EXPECT_EQ(oa, ta);
}

TEST_F(FeedSimTest, GapFaultBreaksThePreviousIdChainOnce) {
  const std::string url = sim_.wsUrl("/binance/public/stream?streams=btcusdt@depth@100ms");
  bool faulted = false;
  auto diffs = collect(url, "", [&](const std::vector<std::string>& m) {
    // The fault is requested a few diffs in, so the chain is seen intact first, and faulted keeps
    // it to one request.
    if (m.size() == 5 && !faulted) {
      sim_.get("/control/fault?venue=binance&kind=gap&symbol=BTCUSDT");
      faulted = true;
    }
    return m.size() >= 60;
  });
  ASSERT_GE(diffs.size(), 60u);
  int breaks = 0;
  std::int64_t prevU = -1;
  simdjson::dom::parser p;
  for (const auto& text : diffs) {
    simdjson::dom::element d = p.parse(text)["data"].value();
    if (prevU >= 0 && number(d, "pu") != prevU) ++breaks;
    // The chain resumes from the diff just read even after a break. If u is 10 and the next diff
    // has pu 12 and u 14, that is one break, and a following pu of 14 is in order again.
    prevU = number(d, "u");
  }
  EXPECT_EQ(breaks, 1);
}

// A client that misses the one withheld removal keeps a stale ask under its bids: crossed, and
// otherwise the true book, which is not crossed.
TEST_F(FeedSimTest, StaleAskFaultLeavesAClientsBookCrossedAndTheTrueOneNot) {
  const std::string sub = R"({"type":"subscribe","product_ids":["BTC-USD"],)"
                          R"("channels":["level2_batch","ticker","matches","heartbeat"]})";
  Side bids, asks;
  int updates = 0, heartbeatsPaused = 0;
  bool faulted = false, paused = false;
  simdjson::dom::parser p;
  // The returned messages are not needed: the predicate itself plays the client and keeps the book
  // in the captured variables.
  collect(sim_.wsUrl("/coinbase"), sub, [&](const std::vector<std::string>& m) {
    simdjson::dom::element e;
    if (m.empty() || p.parse(m.back()).get(e)) return false;
    const std::string type = field(e, "type");
    if (type == "snapshot") {
      bids.clear();
      asks.clear();
      applyRows(e["bids"], bids);
      applyRows(e["asks"], asks);
    } else if (type == "l2update") {
      // Each change is [side, price, size], unlike the [price, size] rows of a snapshot, so
      // applyRows cannot be used here.
      for (simdjson::dom::element c : e["changes"].get_array()) {
        std::string_view side, price, size;
        EXPECT_FALSE(c.at(0).get(side) || c.at(1).get(price) || c.at(2).get(size));
        Side& s = side == "buy" ? bids : asks;
        if (std::stod(std::string(size)) == 0)
          s.erase(std::stod(std::string(price)));
        else
          s[std::stod(std::string(price))] = std::stod(std::string(size));
      }
      ++updates;
    } else if (type == "heartbeat" && paused) {
      ++heartbeatsPaused;
    }
    if (updates == 5 && !faulted) {
      sim_.get("/control/fault?venue=coinbase&kind=stale_ask&symbol=BTC-USD&bps=2&ms=20000");
      faulted = true;
    }
    // The fault was requested at update 5, which leaves some fifteen updates in which the removal
    // can be withheld before the book is frozen for comparison.
    if (updates >= 20 && !paused) {
      sim_.get("/control/pause");
      paused = true;
    }
    // Updates sent before the pause all come before the second heartbeat after it.
    return heartbeatsPaused == 2;
  });
  ASSERT_EQ(heartbeatsPaused, 2);
  simdjson::dom::element stats = p.parse(sim_.get("/control/stats")).value();
  // stats points into the parser p, so it has to be read before the next parse call reuses that
  // memory.
  EXPECT_EQ(number(stats["venues"]["coinbase"], "stale_asks_withheld"), 1);

  simdjson::dom::element truth =
      p.parse(sim_.get("/control/book?venue=coinbase&symbol=BTC-USD&depth=100000")).value();
  Side trueBids, trueAsks;
  applyRows(truth["bids"], trueBids);
  applyRows(truth["asks"], trueAsks);
  ASSERT_FALSE(trueBids.empty() || trueAsks.empty() || bids.empty() || asks.empty());
  EXPECT_LT(trueBids.rbegin()->first, trueAsks.begin()->first) << "the true book is crossed";
  // Equal prices count as crossed, hence GE here against the strict LT for the true book.
  EXPECT_GE(bids.rbegin()->first, asks.begin()->first) << "the client's book is not crossed";
  EXPECT_EQ(bids, trueBids);
  // The one difference: the withheld ask, still where it was.
  ASSERT_EQ(asks.size(), trueAsks.size() + 1);
  // The stale ask is at or below the best bid while every true ask is above it, so it must be the
  // lowest ask the client holds.
  const double stale = asks.begin()->first;
  EXPECT_EQ(trueAsks.count(stale), 0u);
  asks.erase(stale);
  EXPECT_EQ(asks, trueAsks);
}

TEST_F(FeedSimTest, GarbageFaultPadsItsFrameToTheGivenSize) {
  const std::string url = sim_.wsUrl("/binance/public/stream?streams=btcusdt@depth@100ms");
  bool faulted = false;
  auto frames = collect(url, "", [&](const std::vector<std::string>& m) {
    if (m.size() == 2 && !faulted) {
      // %7Bx is the URL-encoded form of {x, the start of a JSON object that never closes.
      sim_.get("/control/fault?venue=binance&kind=garbage&text=%7Bx&bytes=3000000");
      faulted = true;
    }
    // The size picks out the padded frame from the ordinary ones before it; the exact length is
    // checked afterwards.
    return !m.empty() && m.back().size() > 1000;
  });
  ASSERT_FALSE(frames.empty());
  const std::string& big = frames.back();
  ASSERT_EQ(big.size(), 3000000u);
  EXPECT_EQ(big.substr(0, 2), "{x");
  // npos means that nothing but spaces follows the two characters of text.
  EXPECT_EQ(big.find_first_not_of(' ', 2), std::string::npos);
}

TEST_F(FeedSimTest, HttpStatusFaultAnswersOnceWithThatStatus) {
  sim_.get("/control/fault?venue=binance&kind=http_status&status=500&count=1");
  auto status = [&] {
    return runSync([&]() -> boost::asio::awaitable<int> {
      auto ctx = CancelContext::makeRoot();
      auto r = co_await net::httpGet(
          *ctx, sim_.httpBase() + "/binance/fapi/v1/depth?symbol=BTCUSDT&limit=5", 5s,
          std::string());
      // A request that got no response at all gives -1, which matches neither expected status.
      co_return r ? r->status : -1;
    }());
  };
  EXPECT_EQ(status(), 500);
  EXPECT_EQ(status(), 200);
}

TEST_F(FeedSimTest, VenuesOfOneMarketPriceItAlikeAndTheCompositeSumsTheirBooks) {
  makeBooks({"BTC-USD", "ETH-USD"}, {"BTCUSDT", "ETHUSDT"});
  std::this_thread::sleep_for(2s);  // a hundred steps of the reference walk
  // The books are fetched by separate requests, so without the pause each would show a different
  // moment and the sums could not match exactly.
  sim_.get("/control/pause");

  struct Market {
    std::string coinbase, binance;
    std::regex coinbasePrice, binancePrice;  // each venue's own tick, written exactly
  } markets[] = {
      {"BTC-USD", "BTCUSDT", std::regex(R"(\d+\.\d\d)"), std::regex(R"(\d+\.\d)")},
      {"ETH-USD", "ETHUSDT", std::regex(R"(\d+\.\d\d)"), std::regex(R"(\d+\.\d\d)")},
  };
  constexpr int kDepth = 40;
  int summedAll = 0;
  for (const auto& m : markets) {
    SCOPED_TRACE(m.coinbase);
    simdjson::dom::parser pc, pb, pm;
    std::string cbText, bnText;
    ExactBook cb = book("venue=coinbase&symbol=" + m.coinbase + "&depth=40", pc, &cbText);
    ExactBook bn = book("venue=binance&symbol=" + m.binance + "&depth=40", pb, &bnText);
    // The raw text is checked rather than the parsed book, because e8 would turn 100.5 and 100.50
    // into the same number and hide a wrong tick format.
    for (auto [text, re] : {std::pair{&cbText, &m.coinbasePrice}, {&bnText, &m.binancePrice}}) {
      simdjson::dom::element doc = pm.parse(*text).value();
      for (const char* side : {"bids", "asks"})
        for (simdjson::dom::element row : doc[side].get_array())
          EXPECT_TRUE(std::regex_match(std::string(row.at(0).get_string().value()), *re))
              << row.at(0).get_string().value();
    }
    ASSERT_EQ(cb.bids.size(), 40u);
    ASSERT_EQ(bn.asks.size(), 40u);
    // One market: the venues' mids within a basis point, and neither bids at the other's ask.
    EXPECT_LT(std::abs(mid(cb) - mid(bn)) / mid(cb), 1e-4) << mid(cb) << " " << mid(bn);
    EXPECT_LT(std::max(cb.bids[0].first, bn.bids[0].first),
              std::min(cb.asks[0].first, bn.asks[0].first));

    int summed = 0;
    // The top 40 of each venue is enough to build the top 40 of the composite: a level among the
    // merged best 40 is also among the best 40 of any venue that has it.
    ExactBook want = mergeExact({cb, bn}, kDepth, summed);
    std::string body;
    // Any of the market's names, or its base asset, names the composite.
    for (const std::string& name : {m.coinbase, m.binance, m.coinbase.substr(0, 3)}) {
      ExactBook got = book("venue=composite&symbol=" + name + "&depth=40", pm, &body);
      EXPECT_EQ(got.bids, want.bids) << name;
      EXPECT_EQ(got.asks, want.asks) << name;
      simdjson::dom::element doc = pm.parse(body).value();
      EXPECT_EQ(number(doc, "summed_levels"), summed) << body.substr(0, 300);
    }
    summedAll += summed;
  }
  // Without a few shared prices the comparisons above would pass without ever testing that sizes
  // are added.
  EXPECT_GE(summedAll, 3) << "the venues' levels should meet at equal prices";
  // These use request rather than get because the status itself is what is being checked.
  EXPECT_EQ(sim_.request("/control/book?venue=composite&symbol=XRP-USD&depth=5").status, 404);
  // A venue with two books of one market: the client says which to use.
  makeBooks({"BTC-EUR"}, {});
  EXPECT_EQ(sim_.request("/control/book?venue=composite&symbol=BTC-USD&depth=5").status, 400);
  EXPECT_EQ(
      sim_.request("/control/book?venue=composite&symbol=BTC&coinbase=BTC-EUR&depth=5").status,
      200);
}

TEST_F(FeedSimTest, DivergeMovesOneVenueAwayUntilItEnds) {
  // The refused requests cover a venue that cannot diverge, a missing bps or ms, a move that is
  // too large, and a duration of zero or far too long.
  for (const char* bad :
       {"venue=hub&kind=diverge&bps=10&ms=100", "venue=kraken&kind=diverge&bps=10&ms=100",
        "venue=coinbase&kind=diverge&ms=100", "venue=coinbase&kind=diverge&bps=10",
        "venue=binance&kind=diverge&bps=6000&ms=100", "venue=binance&kind=diverge&bps=10&ms=0",
        "venue=binance&kind=diverge&bps=10&ms=100000000000"})
    EXPECT_EQ(sim_.request(std::string("/control/fault?") + bad).status, 400) << bad;

  makeBooks({"ETH-USD"}, {"ETHUSDT"});
  simdjson::dom::parser p;
  auto composite = [&] { return book("venue=composite&symbol=ETH-USD&depth=1", p); };
  // A best bid equal to the best ask already counts as crossed.
  auto crossed = [](const ExactBook& b) { return b.bids[0].first >= b.asks[0].first; };
  EXPECT_FALSE(crossed(composite()));

  sim_.get("/control/fault?venue=binance&kind=diverge&bps=-30&ms=3000&symbol=ETHUSDT");
  ASSERT_TRUE(eventually([&] { return crossed(composite()); })) << "no crossed composite";
  ExactBook cb = book("venue=coinbase&symbol=ETH-USD&depth=1", p);
  ExactBook bn = book("venue=binance&symbol=ETHUSDT&depth=1", p);
  // With mids of 3000 and 2991 this gives 9 / 3000 * 1e4 = 30. The range of 25 to 35 leaves room
  // for the walk, which keeps moving between the two requests.
  double bps = (mid(cb) - mid(bn)) / mid(cb) * 1e4;
  EXPECT_TRUE(bps > 25 && bps < 35) << "binance moved down by " << bps << " bps";
  // Once it ends, the venue is back with the others.
  ASSERT_TRUE(eventually([&] { return !crossed(composite()); })) << "still crossed";
  cb = book("venue=coinbase&symbol=ETH-USD&depth=1", p);
  bn = book("venue=binance&symbol=ETHUSDT&depth=1", p);
  EXPECT_LT(std::abs(mid(cb) - mid(bn)) / mid(cb), 1e-4);
}

// A long run keeps every frame; what a soak compares is only the last one per topic.
TEST_F(FeedSimTest, HubKeepsTheLastFrameOfEachTopic) {
  auto pub = [](const std::string& topic, int n) {
    return R"({"cmd":"pub","body":{"type":"snapshot","topic":")" + topic + R"(","payload":{"n":)" +
           std::to_string(n) + "}}}";
  };
  // Two of the five frames carry no topic, one of them not even JSON, to show that they are
  // counted but do not replace any topic's last frame.
  const std::vector<std::string> frames = {pub("a.snapshot", 1), pub("b.snapshot", 2), "not json",
                                           R"({"cmd":"pub"})", pub("a.snapshot", 3)};
  bool sent = runSync([&]() -> boost::asio::awaitable<bool> {
    auto ctx = CancelContext::makeRoot();
    auto dialed = co_await net::WsConnection::dial(*ctx, sim_.wsUrl("/hub"), {}, std::string());
    std::string ack;
    // The hub speaks first; its message is read before anything is published.
    if (!dialed || !co_await (*dialed)->read(ack, 5s)) co_return false;
    for (const auto& f : frames)
      if (!co_await (*dialed)->writeText(f, 5s)) co_return false;
    co_return true;
  }());
  ASSERT_TRUE(sent);

  simdjson::dom::parser p;
  // The element returned points into p, so each call makes the earlier ones invalid. That is why a
  // is fully checked before b is fetched.
  auto last = [&](const std::string& topic) {
    return p.parse(sim_.get("/control/hub/last?topic=" + topic)).value();
  };
  // A finished write does not mean that the hub has handled the frame, so the count is polled
  // until all five are in.
  ASSERT_TRUE(eventually([&] { return number(last("a.snapshot"), "received") == 5; }));
  simdjson::dom::element a = last("a.snapshot");
  // seq is the frame's place among all frames received, not within its topic: the second
  // a.snapshot came fifth, and b.snapshot second.
  EXPECT_EQ(number(a, "seq"), 5);
  EXPECT_EQ(number(a, "conn"), 1);
  EXPECT_EQ(number(a["frame"]["body"]["payload"].value(), "n"), 3);
  simdjson::dom::element b = last("b.snapshot");
  EXPECT_EQ(number(b, "seq"), 2);
  EXPECT_EQ(number(b["frame"]["body"]["payload"].value(), "n"), 2);
  simdjson::dom::element none = last("c.snapshot");
  EXPECT_EQ(number(none, "received"), 5);
  // A topic never published still gets an answer with the overall count, only without a frame.
  EXPECT_TRUE(none["frame"].error()) << sim_.get("/control/hub/last?topic=c.snapshot");
}

// A Coinbase match is sent before the batch of book changes of its tick: its price is the best
// level of the book the subscriber holds at that moment, on the side the taker hit.
TEST_F(FeedSimTest, TradesMeetTheBookTheirSubscribersHold) {
  const std::string sub = R"({"type":"subscribe","product_ids":["BTC-USD"],)"
                          R"("channels":["level2_batch","ticker","matches","heartbeat"]})";
  Side bids, asks;
  int checked = 0;
  simdjson::dom::parser p;
  collect(
      sim_.wsUrl("/coinbase"), sub,
      [&](const std::vector<std::string>& m) {
        if (m.empty()) return false;
        simdjson::dom::element e = p.parse(m.back()).value();
        std::string type = field(e, "type");
        if (type == "snapshot") {
          applyRows(e["bids"].value(), bids);
          applyRows(e["asks"].value(), asks);
        } else if (type == "l2update") {
          for (simdjson::dom::element c : e["changes"].get_array()) {
            std::string_view side = c.at(0).get_string();
            double price = std::stod(std::string(c.at(1).get_string().value()));
            double size = std::stod(std::string(c.at(2).get_string().value()));
            Side& s = side == "buy" ? bids : asks;
            if (size == 0)
              s.erase(price);
            else
              s[price] = size;
          }
        } else if (type == "match") {
          double price = std::stod(field(e, "price")), size = std::stod(field(e, "size"));
          // "side" is the maker's: "sell" when the taker bought from the best ask.
          bool takerBuys = field(e, "side") == "sell";
          // Both sides must be filled by then, which holds because the snapshot comes before the
          // matches. The book is used as it stands, before the tick's own changes are applied.
          auto level = takerBuys ? *asks.begin() : *bids.rbegin();
          EXPECT_EQ(price, level.first) << (takerBuys ? "buy" : "sell") << " " << m.back();
          // One match may take only part of the level, so its size is bounded by the level rather
          // than equal to it.
          EXPECT_LE(size, level.second) << m.back();
          ++checked;
        }
        return checked >= 20;
      },
      30s);
  // Catches a run that ended by time or a failed read with too few matches, where the checks
  // inside the predicate would have passed without testing much.
  EXPECT_GE(checked, 20);
}

}  // namespace
}  // namespace feed
