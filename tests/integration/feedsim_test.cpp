// The simulator's venue side, as the connectors rely on it: the Coinbase subscription flow, a
// Binance REST snapshot that lines up with the diff stream, and scripted gap and HTTP faults.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "feedsim_harness.h"
#include "net/http_client.h"
#include "net/ws_client.h"

namespace feed {
namespace {

using namespace std::chrono_literals;

// Runs one coroutine to its end on a private io_context.
template <class T>
T runSync(boost::asio::awaitable<T> task) {
  // The coroutine is the only work here, so run() returns once it has finished and its completion
  // handler has filled out.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // Rethrowing inside the handler makes io.run() throw to the caller, so the dereference of out
    // below is reached only with a value.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Opens url, sends first (if any), and collects messages until done says so, a read fails,
// or limit passes.
using Done = std::function<bool(const std::vector<std::string>&)>;
std::vector<std::string> collect(const std::string& url, const std::string& first, Done done,
                                 std::chrono::milliseconds limit = 10s) {
  // The lambda's captures are references and the closure is a temporary; both stay alive because
  // runSync blocks until the coroutine ends.
  return runSync([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto ctx = CancelContext::makeRoot();
    std::vector<std::string> got;
    auto dialed = co_await net::WsConnection::dial(*ctx, url, {}, std::string());
    if (!dialed) co_return got;
    if (!first.empty() && !co_await dialed.conn->writeText(first, 5s)) co_return got;
    // The limit starts after the dial and the first write. It is checked only between reads, so a
    // read already under way can end past it.
    auto end = std::chrono::steady_clock::now() + limit;
    std::string msg;
    // done runs first on an empty vector, then once after each message. Predicates must therefore
    // accept an empty vector, and may act on m.back() or on an exact size without seeing it twice.
    while (!done(got) && std::chrono::steady_clock::now() < end) {
      if (!co_await dialed.conn->read(msg, 5s)) break;
      got.push_back(msg);
    }
    co_return got;
  }());
}

// A missing key or a value that is not a string gives an empty string.
std::string field(simdjson::dom::element e, const char* key) {
  std::string_view s;
  if (e[key].get(s)) return {};
  return std::string(s);
}
// A missing or non-integer value gives -1, which the tests also use for "no id yet".
std::int64_t number(simdjson::dom::element e, const char* key) {
  std::int64_t v = -1;
  if (e[key].get(v)) return -1;
  return v;
}

using Side = std::map<double, double>;
// Rows are [price, quantity] strings, and a quantity is the level's new total, not a change: "0"
// removes the level, anything else overwrites it. The same routine thus loads a snapshot and
// replays diffs.
void applyRows(simdjson::dom::element rows, Side& side) {
  for (simdjson::dom::element row : rows.get_array()) {
    std::string_view p, q;
    // ASSERT returns from this function only; the calling test runs on.
    ASSERT_FALSE(row.at(0).get(p) || row.at(1).get(q));
    double price = std::stod(std::string(p)), qty = std::stod(std::string(q));
    if (qty == 0)
      side.erase(price);
    else
      side[price] = qty;
  }
}

class FeedSimTest : public ::testing::Test {
 protected:
  test::FeedSim sim_{FEEDSIM_BIN, {"--rate", "50"}};
};

TEST_F(FeedSimTest, CoinbaseSubscribeGivesSnapshotsAndUpdatesForTheRequestedProducts) {
  const std::string sub = R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],)"
                          R"("channels":["level2_batch","ticker","matches","heartbeat"]})";
  std::set<std::string> snapshots, updates;
  // Two products of each kind end the collection early. The sets outlive the call, so after a
  // timeout the comparisons below show which product never came.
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
        // Waiting for three diffs puts some before the snapshot. Reading stops during the request,
        // so later diffs are collected afterwards and none is skipped here.
        if (snapshot.empty() && m.size() >= 3) {
          snapshot = sim_.get("/binance/fapi/v1/depth?symbol=BTCUSDT&limit=1000");
          atSnapshot = m.size();
        }
        // Twenty more diffs give the replay something to apply. Pausing must come before reading
        // the id, or the book could move past finalId.
        if (finalId < 0 && !snapshot.empty() && m.size() >= atSnapshot + 20) {
          sim_.get("/control/pause");
          simdjson::dom::parser bp;
          finalId = number(
              bp.parse(sim_.get("/control/book?venue=binance&symbol=BTCUSDT&depth=1")).value(),
              "lastUpdateId");
        }
        if (finalId < 0) return false;
        simdjson::dom::parser lp;
        // Diffs sent before the pause may still be unread, so collecting goes on until one reaches
        // finalId.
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

  std::int64_t prevU = -1;
  int applied = 0;
  // Parsed elements point into their parser's memory, which the next parse reuses; the loop has
  // its own parser so that snap is not disturbed.
  simdjson::dom::parser dp;
  for (const auto& text : diffs) {
    simdjson::dom::element d = dp.parse(text)["data"].value();
    std::int64_t U = number(d, "U"), u = number(d, "u"), pu = number(d, "pu");
    // With lastId 100, a diff of 91 to 99 is skipped, while one of 98 to 103 is applied and spans
    // the snapshot. Reapplying changes the snapshot already holds is harmless, as quantities are
    // totals.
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
  // Without this, a replay that skipped nearly all diffs could still match a quiet book.
  ASSERT_GT(applied, 10);

  simdjson::dom::parser bp;
  simdjson::dom::element truth =
      bp.parse(sim_.get("/control/book?venue=binance&symbol=BTCUSDT&depth=100")).value();
  // The generator is still paused, so the book and the last applied diff must stand at the same
  // id.
  EXPECT_EQ(number(truth, "lastUpdateId"), prevU);
  Side tb, ta;
  applyRows(truth["bids"].value(), tb);
  applyRows(truth["asks"].value(), ta);
  // The maps sort prices upwards, so the best bids are the last 100 entries and the best asks the
  // first 100.
  ASSERT_EQ(tb.size(), 100u);
  // Our top 100 per side against the simulator's.
  Side ob(std::prev(bids.end(), 100), bids.end()), oa(asks.begin(), std::next(asks.begin(), 100));
  EXPECT_EQ(ob, tb);
  EXPECT_EQ(oa, ta);
}

TEST_F(FeedSimTest, GapFaultBreaksThePreviousIdChainOnce) {
  const std::string url = sim_.wsUrl("/binance/public/stream?streams=btcusdt@depth@100ms");
  bool faulted = false;
  auto diffs = collect(url, "", [&](const std::vector<std::string>& m) {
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
    // prevU moves on even after a break, so one lost stretch counts once: after u 10, a diff with
    // pu 15 and u 20 is a break, and the next with pu 20 is not.
    if (prevU >= 0 && number(d, "pu") != prevU) ++breaks;
    prevU = number(d, "u");
  }
  EXPECT_EQ(breaks, 1);
}

TEST_F(FeedSimTest, HttpStatusFaultAnswersOnceWithThatStatus) {
  sim_.get("/control/fault?venue=binance&kind=http_status&status=500&count=1");
  // Each call sends a new request on its own io_context; -1 stands for no response.
  auto status = [&] {
    return runSync([&]() -> boost::asio::awaitable<int> {
      auto ctx = CancelContext::makeRoot();
      auto r = co_await net::httpGet(
          *ctx, sim_.httpBase() + "/binance/fapi/v1/depth?symbol=BTCUSDT&limit=5", 5s,
          std::string());
      co_return r ? r->status : -1;
    }());
  };
  // Order matters: the first request uses up the single scripted fault, and the second shows that
  // normal service is back.
  EXPECT_EQ(status(), 500);
  EXPECT_EQ(status(), 200);
}

}  // namespace
}  // namespace feed
