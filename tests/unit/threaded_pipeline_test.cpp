// The locks of the books, the depth synchroniser, the aggregator and the queues, exercised for
// real: the io_context runs on two threads and every task has its own strand, so a connector's
// read task, its snapshot task, the aggregator and the envelope consumer run at the same time.
// The outcome must be what one thread gives; under ThreadSanitizer any shared access the locks
// do not cover is reported and fails the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aggregator.h"
#include "binance_sync.h"
#include "book.h"
#include "strategy.h"
#include "util/log.h"
#include "util/queue.h"
#include "util/timer.h"
#include "venue_coinbase.h"

namespace feed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAre;

constexpr int kDiffs = 400;
constexpr int kTradeEvery = 20;

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A depth-synchronised venue shaped like the Binance connector: diffs 0..kDiffs-1 arrive on one
// task while a snapshot arrives on another, at whatever moment the threads make it. Diff i has
// U = u = i and pu = i - 1, and the snapshot's last update ID is 0, so however the two tasks
// interleave the snapshot fits (buffered diffs replay onto it, later ones follow it) and the
// final book is the same.
class SyncedVenue final : public Venue {
 public:
  SyncedVenue() : syncer_(book_) { syncer_.start(); }

  std::optional<BookView> book(std::string_view symbol, int depth, double nearBps) const override {
    if (symbol != "BTC-USD") return std::nullopt;
    return book_.view(depth, nearBps);
  }
  std::string_view name() const override { return "binance_futures"; }
  asio::awaitable<void> run(CancelPtr, Sink&) override { co_return; }  // driven by the tasks below

  asio::awaitable<void> readTask(Sink& sink) {
    for (int i = 0; i < kDiffs; ++i) {
      const std::string price = std::to_string(90 + i % 10), size = std::to_string(i + 1);
      const TextRow bid{{price, size, {}}, 2};
      EXPECT_FALSE(syncer_.onDiff(DepthDiff{i, i, i - 1, OwnedRows(std::span(&bid, 1)), {}}));
      sink.notify();
      if (i % kTradeEvery == 0) {
        sink.trade(Trade{"binance_futures", "BTC-USD", 100.5, 0.1, std::to_string(i), "buy", i});
        sink.volume("binance_futures", "BTC-USD", i);
      }
      co_await yield();
    }
  }

  asio::awaitable<void> snapshotTask(Sink& sink) {
    for (int i = 0; i < 3; ++i) co_await yield();
    const TextRow bid{{"80", "5", {}}, 2}, ask{{"101", "7", {}}, 2};
    EXPECT_FALSE(syncer_.onSnapshot(0, std::span(&bid, 1), std::span(&ask, 1)));
    sink.notify();
  }

 private:
  OrderBook book_;
  BinSyncer syncer_;
};

std::string coinbaseMessage(int i) {
  if (i == 0) {
    return R"({"type":"snapshot","product_id":"BTC-USD","bids":[["89","1"]],"asks":[["102","1"]]})";
  }
  if (i % kTradeEvery == 1) {
    return R"({"type":"match","trade_id":)" + std::to_string(i) +
           R"(,"product_id":"BTC-USD","side":"buy","price":"101.5","size":"0.2"})";
  }
  return R"({"type":"l2update","product_id":"BTC-USD","changes":[["sell",")" +
         std::to_string(102 + i % 5) + R"(",")" + std::to_string(i) + R"("]]})";
}

asio::awaitable<void> coinbaseTask(CoinbaseVenue& venue, Sink& sink) {
  for (int i = 0; i < kDiffs; ++i) {
    std::string msg = coinbaseMessage(i);
    EXPECT_TRUE(venue.handle(msg, sink).ok());
    co_await yield();
  }
}

TEST(ThreadedPipelineTest, TwoThreadsGiveTheSingleThreadOutcome) {
  log::setCaptureForTesting([](std::string_view) {});
  Config cfg;
  cfg.symbols = {"BTC-USD"};
  cfg.strategy = "merge";
  cfg.snapshotIntervalMs = 1;
  cfg.bookDepth = 20;
  cfg.venues = {VenueConfig{"coinbase", "ws://127.0.0.1:1/", "", {{"BTC-USD", "BTC-USD"}}}};
  CoinbaseVenue coinbase(cfg, cfg.venues[0]);
  SyncedVenue synced;
  auto strat = newStrategy(cfg.strategy, cfg.strategyDepthBps);
  ASSERT_TRUE(strat);
  BoundedQueue<EnvelopePtr> envCh(2000);
  auto root = CancelContext::makeRoot();
  Aggregator agg(root, cfg, {&coinbase, &synced}, **strat, envCh);

  asio::io_context io;
  std::atomic<int> feedersDone = 0;
  std::map<std::string, int> received;  // by envelope type; the consumer's strand only
  std::string lastSnapshot;
  auto onStrand = [&](auto task) {
    asio::co_spawn(asio::make_strand(io), std::move(task), asio::detached);
  };
  auto feeder = [&](asio::awaitable<void> work) -> asio::awaitable<void> {
    co_await std::move(work);
    ++feedersDone;
  };
  onStrand(feeder(synced.readTask(agg)));
  onStrand(feeder(synced.snapshotTask(agg)));
  onStrand(feeder(coinbaseTask(coinbase, agg)));
  auto consume = [&]() -> asio::awaitable<void> {
    while (auto env = co_await envCh.receive(*root)) {
      ++received[(*env)->type];
      if ((*env)->type == "snapshot") lastSnapshot = (*env)->payload;
    }
  };
  // Stops once the feeders are done and the aggregator has had time to publish the last books.
  auto stop = [&]() -> asio::awaitable<void> {
    auto deadline = monoNow() + 60s;
    while (feedersDone < 3 && monoNow() < deadline) co_await sleepFor(*root, 5ms);
    co_await sleepFor(*root, 300ms);
    root->cancel();
  };
  onStrand(agg.run());
  onStrand(consume());
  onStrand(stop());
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  log::setCaptureForTesting(nullptr);

  EXPECT_EQ(feedersDone, 3);
  const int tradesSent = 2 * (kDiffs / kTradeEvery);
  EXPECT_EQ(received["trade"], tradesSent);
  EXPECT_GT(received["snapshot"], 0);
  EXPECT_GT(received["ticker"], 0);

  // The single-thread outcome: the snapshot, then every diff in order (each bid level ends with
  // the size of the last diff that touched it).
  auto bin = synced.book("BTC-USD", 20, 25);
  ASSERT_TRUE(bin);
  std::vector<Level> wantBids;
  for (int p = 99; p >= 90; --p)
    wantBids.push_back({double(p), double(kDiffs - 10 + (p - 90) + 1)});
  wantBids.push_back({80, 5});
  EXPECT_EQ(bin->bids, wantBids);
  EXPECT_THAT(bin->asks, ElementsAre(Level{101, 7}));
  auto cb = coinbase.book("BTC-USD", 20, 25);
  ASSERT_TRUE(cb);
  EXPECT_THAT(cb->asks, ElementsAre(Level{102, 395}, Level{103, 396}, Level{104, 397},
                                    Level{105, 398}, Level{106, 399}));
  // The last publication shows the final books merged.
  EXPECT_NE(lastSnapshot.find(R"({"price":99,"size":400,"side":"bid"})"), std::string::npos)
      << lastSnapshot;
}

}  // namespace
}  // namespace feed
