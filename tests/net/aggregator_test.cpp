// The aggregator: publication gaps, staleness, version signatures, quotes, trades and volumes,
// and hand-off to a full envelope queue.
#include "aggregate/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fake_venue.h"
#include "writers/envelope_queue.h"

namespace feed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::bookView;
using test::FakeStrategy;
using test::FakeVenue;
using test::ScriptedClock;
using testing::HasSubstr;

std::vector<EnvelopePtr> drain(EnvelopeQueue& q) {
  std::vector<EnvelopePtr> out;
  while (auto e = q.tryPop()) out.push_back(*e);
  return out;
}

std::vector<std::string> types(const std::vector<EnvelopePtr>& envs) {
  std::vector<std::string> out;
  for (const auto& e : envs) out.push_back(e->type + " " + e->topic);
  return out;
}

// Books never go stale: the waits a pass returns are then the gaps' alone.
constexpr std::int64_t kNeverStale = std::numeric_limits<std::int64_t>::max();

// One aggregator over fake venues with a scripted clock; symbols BTC-USD and ETH-USD.
struct Harness {
  explicit Harness(std::vector<std::string> venueNames, std::int64_t gapMs = 10) {
    cfg.name = "feed";
    cfg.symbols = {"BTC-USD", "ETH-USD"};
    cfg.snapshotIntervalMs = gapMs;
    cfg.staleAfterMs = 5000;
    cfg.bookDepth = 10;
    for (auto& n : venueNames) venues.push_back(std::make_unique<FakeVenue>(n));
    std::vector<Venue*> list;
    for (auto& v : venues) list.push_back(v.get());
    agg = std::make_unique<Aggregator>(CancelContext::makeRoot(), cfg, list, strat, envCh,
                                       Aggregator::Options{500ms, &clock});
  }
  FakeVenue& venue(std::size_t i) { return *venues[i]; }
  // A ready book one level deep on each side, changed now.
  void setBook(std::size_t venueIdx, const std::string& sym, std::uint64_t version, double bid,
               double size = 1) {
    venue(venueIdx).set(sym, bookView(version, clock.now(), {{bid, size}}, {{bid + 1, size}}));
  }

  Config cfg;
  ScriptedClock clock;
  FakeStrategy strat;
  asio::io_context io;  // never run: the queue only needs an executor
  EnvelopeQueue envCh{io.get_executor(), 2000};
  std::vector<std::unique_ptr<FakeVenue>> venues;
  std::unique_ptr<Aggregator> agg;
};

TEST(AggregatorTest, GapFoldsChangesInsideItIntoOnePublication) {
  Harness h({"coinbase"});
  h.cfg.staleAfterMs = kNeverStale;
  h.cfg.symbols = {"BTC-USD"};
  h.setBook(0, "BTC-USD", 1, 100);
  EXPECT_EQ(h.agg->publishDue(), 0ms);  // never published: due at once, nothing left waiting
  EXPECT_THAT(types(drain(h.envCh)), testing::ElementsAre("snapshot market.feed.BTC-USD.snapshot",
                                                          "ticker market.feed.BTC-USD.ticker"));

  h.clock.advance(3ms);
  h.setBook(0, "BTC-USD", 2, 200);
  EXPECT_EQ(h.agg->publishDue(), 7ms);  // the timer is armed for the rest of the gap
  EXPECT_TRUE(drain(h.envCh).empty());
  h.clock.advance(2ms);
  h.setBook(0, "BTC-USD", 3, 300);
  EXPECT_EQ(h.agg->publishDue(), 5ms);  // a notification inside the gap changes nothing

  h.clock.advance(5ms);  // the timer fires: exactly the gap after the first publication
  EXPECT_EQ(h.agg->publishDue(), 0ms);
  auto envs = drain(h.envCh);
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_THAT(envs[0]->payload, HasSubstr(R"("price":300,)"));
  EXPECT_THAT(envs[0]->payload, testing::Not(HasSubstr(R"("price":200,)")));
}

// The fallback tick's full pass inside a symbol's gap must not spend the mark of a change that
// came in the gap: the timer's pass at the gap's end publishes it.
TEST(AggregatorTest, ChangeInsideTheGapSurvivesTheFullPass) {
  Harness h({"coinbase"});
  h.cfg.staleAfterMs = kNeverStale;
  h.cfg.symbols = {"BTC-USD"};
  h.setBook(0, "BTC-USD", 1, 100);
  h.agg->notify("BTC-USD");
  EXPECT_EQ(h.agg->publishNotified(), 0ms);
  EXPECT_EQ(drain(h.envCh).size(), 2u);

  h.clock.advance(3ms);
  h.setBook(0, "BTC-USD", 2, 200);
  h.agg->notify("BTC-USD");
  EXPECT_EQ(h.agg->publishDue(), 7ms);  // the full pass: still inside the gap
  EXPECT_TRUE(drain(h.envCh).empty());
  h.clock.advance(7ms);
  EXPECT_EQ(h.agg->publishNotified(), 0ms);  // the timer's pass
  auto envs = drain(h.envCh);
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_THAT(envs[0]->payload, HasSubstr(R"("price":200,)"));
}

TEST(AggregatorTest, ZeroGapAttemptsEverySymbolEveryPass) {
  Harness h({"coinbase"}, /*gapMs=*/0);
  h.cfg.staleAfterMs = kNeverStale;
  h.setBook(0, "BTC-USD", 1, 100);
  h.setBook(0, "ETH-USD", 1, 10);
  EXPECT_EQ(h.agg->publishDue(), 0ms);
  EXPECT_EQ(drain(h.envCh).size(), 4u);

  EXPECT_EQ(h.agg->publishDue(), 0ms);  // nothing changed: nothing sent, no timer
  EXPECT_TRUE(drain(h.envCh).empty());

  h.setBook(0, "ETH-USD", 2, 11);
  EXPECT_EQ(h.agg->publishDue(), 0ms);
  EXPECT_THAT(types(drain(h.envCh)), testing::ElementsAre("snapshot market.feed.ETH-USD.snapshot",
                                                          "ticker market.feed.ETH-USD.ticker"));
}

TEST(AggregatorTest, NotReadyVenuesLeaveTheSymbolDue) {
  Harness h({"coinbase"});
  h.venue(0).set("BTC-USD", std::nullopt);
  EXPECT_EQ(h.agg->publishDue(), 0ms);
  EXPECT_TRUE(drain(h.envCh).empty());
  h.setBook(0, "BTC-USD", 1, 100);  // retried at the next wake-up, with no gap to wait out
  h.agg->publishDue();
  EXPECT_EQ(drain(h.envCh).size(), 2u);
}

TEST(AggregatorTest, StaleVenueIsLeftOutAndItsSlotCounts) {
  Harness h({"coinbase", "binance_futures"});
  h.setBook(0, "BTC-USD", 7, 100, 1);
  h.setBook(1, "BTC-USD", 9, 100, 2);
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  auto envs = drain(h.envCh);
  ASSERT_FALSE(envs.empty());
  EXPECT_THAT(envs[0]->payload, HasSubstr(R"({"price":100,"size":3,"side":"bid"})"));
  EXPECT_EQ(h.strat.calls.back(), (std::vector<std::string>{"coinbase", "binance_futures"}));

  // binance_futures is exactly at the limit: still fresh, nothing changed.
  h.clock.advance(5000ms);
  h.venue(0).touch("BTC-USD", h.clock.now());
  EXPECT_FALSE(h.agg->publish("BTC-USD"));

  // One more millisecond: binance_futures is stale. coinbase did not change, yet its slot is
  // zero now, so the signature differs and only coinbase's book goes out.
  h.clock.advance(1ms);
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  envs = drain(h.envCh);
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_THAT(envs[0]->payload, HasSubstr(R"({"price":100,"size":1,"side":"bid"})"));
  EXPECT_EQ(h.strat.calls.back(), (std::vector<std::string>{"coinbase"}));
  EXPECT_FALSE(h.agg->publish("BTC-USD"));
}

// A book in use going stale changes the composite with nothing to notify it: the pass brings the
// moment it goes stale, one tick past its age equalling the limit, and the pass at that moment
// publishes without it. A symbol with no book in use sets no such moment.
TEST(AggregatorTest, StalenessIsPublishedOnTimeWithoutANotification) {
  Harness h({"coinbase", "binance_futures"});
  constexpr auto tick = MonoClock::duration(1);
  h.setBook(0, "BTC-USD", 1, 100, 1);
  h.setBook(1, "BTC-USD", 1, 100, 2);
  EXPECT_EQ(h.agg->publishDue(), 5000ms + tick);
  EXPECT_EQ(drain(h.envCh).size(), 2u);

  // binance_futures changes 3 s later; coinbase, older, still comes first.
  h.clock.advance(3000ms);
  h.setBook(1, "BTC-USD", 2, 100, 2);
  h.agg->notify("BTC-USD");
  EXPECT_EQ(h.agg->publishNotified(), 2000ms + tick);
  EXPECT_EQ(drain(h.envCh).size(), 2u);

  // At the limit coinbase still counts; nothing is published, and the moment stays armed.
  h.clock.advance(2000ms);
  EXPECT_EQ(h.agg->publishNotified(), tick);
  EXPECT_TRUE(drain(h.envCh).empty());

  h.clock.advance(tick);
  EXPECT_EQ(h.agg->publishNotified(), 3000ms);  // then binance_futures' own moment
  auto envs = drain(h.envCh);
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_THAT(envs[0]->payload, HasSubstr(R"({"price":100,"size":2,"side":"bid"})"));
  EXPECT_EQ(h.strat.calls.back(), (std::vector<std::string>{"binance_futures"}));

  // A heartbeat keeps binance_futures fresh: its moment comes and finds nothing to publish, and
  // the next one is set from the touch.
  h.clock.advance(1000ms);
  h.venue(1).touch("BTC-USD", h.clock.now());
  h.clock.advance(2000ms);
  EXPECT_EQ(h.agg->publishNotified(), 3000ms + tick);
  EXPECT_TRUE(drain(h.envCh).empty());

  // Once every book is stale, there is no moment left and the pass has nothing to wait for.
  h.clock.advance(3000ms + tick);
  EXPECT_EQ(h.agg->publishNotified(), 0ms);
  EXPECT_TRUE(drain(h.envCh).empty());
}

// A stale moment inside the symbol's gap is published when the gap ends, not later.
TEST(AggregatorTest, StalenessInsideTheGapWaitsOutTheGap) {
  Harness h({"coinbase", "binance_futures"}, 100);
  h.cfg.staleAfterMs = 80;
  h.setBook(0, "BTC-USD", 1, 100, 1);
  h.setBook(1, "BTC-USD", 1, 100, 2);
  h.agg->publishDue();
  EXPECT_EQ(drain(h.envCh).size(), 2u);
  h.clock.advance(60ms);
  h.setBook(1, "BTC-USD", 2, 100, 2);  // not notified: only the stale moment brings it
  h.clock.advance(21ms);               // coinbase went stale just now, 19 ms before the gap ends
  EXPECT_EQ(h.agg->publishNotified(), 19ms);
  EXPECT_TRUE(drain(h.envCh).empty());
  h.clock.advance(19ms);
  h.agg->publishNotified();
  EXPECT_EQ(drain(h.envCh).size(), 2u);
  EXPECT_EQ(h.strat.calls.back(), (std::vector<std::string>{"binance_futures"}));
}

// Only a book whose version moved is copied again: a heartbeat or an unchanged signature takes
// no view, and the other venue's earlier view still goes into the merge.
TEST(AggregatorTest, ViewsAreTakenOnlyOfBooksThatChanged) {
  Harness h({"coinbase", "binance_futures"});
  h.setBook(0, "BTC-USD", 7, 100, 1);
  h.setBook(1, "BTC-USD", 9, 100, 2);
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  EXPECT_EQ(h.venue(0).viewsTaken, 1);
  EXPECT_EQ(h.venue(1).viewsTaken, 1);
  drain(h.envCh);

  h.clock.advance(1s);
  h.venue(0).touch("BTC-USD", h.clock.now());
  h.venue(1).touch("BTC-USD", h.clock.now());
  EXPECT_FALSE(h.agg->publish("BTC-USD"));
  EXPECT_EQ(h.venue(0).viewsTaken + h.venue(1).viewsTaken, 2);

  h.setBook(0, "BTC-USD", 8, 100, 4);
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  EXPECT_EQ(h.venue(0).viewsTaken, 2);
  EXPECT_EQ(h.venue(1).viewsTaken, 1);
  auto envs = drain(h.envCh);
  ASSERT_FALSE(envs.empty());
  EXPECT_THAT(envs[0]->payload, HasSubstr(R"({"price":100,"size":6,"side":"bid"})"));
}

// The near band is shortened to what every fresh book knows level by level, so the venues'
// near sizes stay comparable; a book that narrows it has every venue's view taken again.
TEST(AggregatorTest, TheNearBandIsWhatEveryFreshBookCovers) {
  Harness h({"coinbase", "binance_futures"});
  h.cfg.strategyDepthBps = 25;
  auto covering = [&](std::size_t i, std::uint64_t version, double coverageBps) {
    BookView v = bookView(version, h.clock.now(), {{100, 1}}, {{101, 1}});
    v.coverageBps = coverageBps;
    h.venue(i).set("BTC-USD", v);
  };
  covering(0, 1, kCompleteCoverage);
  covering(1, 1, 40);
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  EXPECT_EQ(h.venue(0).lastNearBps, 25);
  EXPECT_EQ(h.venue(1).lastNearBps, 25);

  covering(1, 2, 12.5);  // the Binance book's top moved towards its edge
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  EXPECT_EQ(h.venue(0).viewsTaken, 2) << "same version, narrower band: taken again";
  EXPECT_EQ(h.venue(0).lastNearBps, 12.5);
  EXPECT_EQ(h.venue(1).lastNearBps, 12.5);

  // A stale book narrows nothing.
  h.clock.advance(std::chrono::milliseconds(h.cfg.staleAfterMs + 1));
  covering(0, 2, kCompleteCoverage);
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  EXPECT_EQ(h.venue(0).lastNearBps, 25);
}

// Limits past the clock's range mean "never stale" and "publish once in centuries", not a
// limit wrapped round to a negative one.
TEST(AggregatorTest, HugeLimitsSaturate) {
  constexpr auto kHuge = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t ms : {kHuge, kHuge / 1000}) {
    SCOPED_TRACE(ms);
    Harness h({"coinbase"});
    h.cfg.staleAfterMs = ms;
    h.cfg.snapshotIntervalMs = ms;
    h.cfg.symbols = {"BTC-USD"};
    h.setBook(0, "BTC-USD", 1, 100);
    h.clock.advance(24h);  // old, yet fresh
    EXPECT_EQ(h.agg->publishDue(), 0ms);
    EXPECT_EQ(drain(h.envCh).size(), 2u);

    h.clock.advance(24h);
    h.setBook(0, "BTC-USD", 2, 101);
    EXPECT_GT(h.agg->publishDue(), 24h * 365 * 100);  // the gap is not over
    EXPECT_TRUE(drain(h.envCh).empty());
  }
}

TEST(AggregatorTest, AllStaleSendsOnlyTradesUntilAVenueReturns) {
  Harness h({"coinbase"});
  h.setBook(0, "BTC-USD", 5, 100);
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  drain(h.envCh);

  h.clock.advance(6000ms);
  EXPECT_FALSE(h.agg->publish("BTC-USD"));
  h.agg->trade(Trade{"coinbase", "BTC-USD", 100.5, 0.25, "42", "buy", 1});
  EXPECT_FALSE(h.agg->publish("BTC-USD"));
  EXPECT_THAT(types(drain(h.envCh)), testing::ElementsAre("trade market.feed.BTC-USD.trade"));

  h.venue(0).touch("BTC-USD", h.clock.now());  // fresh again, same version as before
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  EXPECT_THAT(types(drain(h.envCh)), testing::ElementsAre("snapshot market.feed.BTC-USD.snapshot",
                                                          "ticker market.feed.BTC-USD.ticker"));
}

TEST(AggregatorTest, NoUsableQuoteGivesSnapshotWithoutTicker) {
  struct Case {
    const char* name;
    std::optional<Quote> quote;
  } cases[] = {
      {"no quote", std::nullopt},
      {"zero price", Quote{0, 100, 101}},
      {"negative price", Quote{-1, 100, 101}},
      {"NaN price", Quote{std::numeric_limits<double>::quiet_NaN(), 100, 101}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({"coinbase"});
    h.strat.result = c.quote;
    h.setBook(0, "BTC-USD", 1, 100);
    EXPECT_TRUE(h.agg->publish("BTC-USD"));  // still counts as a publication
    EXPECT_THAT(types(drain(h.envCh)),
                testing::ElementsAre("snapshot market.feed.BTC-USD.snapshot"));
    EXPECT_FALSE(h.agg->publish("BTC-USD"));
  }
}

TEST(AggregatorTest, EmptyMergedBookStillGivesTicker) {
  Harness h({"coinbase"});
  h.venue(0).set("BTC-USD", bookView(1, h.clock.now(), {}, {}));
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  EXPECT_THAT(types(drain(h.envCh)), testing::ElementsAre("ticker market.feed.BTC-USD.ticker"));
}

TEST(AggregatorTest, TickerCarriesLastTradeAndSummedVolumes) {
  Harness h({"coinbase", "binance_futures"});
  h.setBook(0, "BTC-USD", 1, 100);
  h.setBook(1, "BTC-USD", 1, 100);
  h.agg->volume("coinbase", "BTC-USD", 100);
  h.agg->volume("binance_futures", "BTC-USD", 40);
  h.agg->volume("binance_futures", "BTC-USD", 50);  // the latest value counts
  h.agg->volume("binance_futures", "ETH-USD", 1000);
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  auto envs = drain(h.envCh);
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[1]->payload, R"({"symbol":"BTC-USD","price":100.5,"best_bid":100,"best_ask":101,)"
                              R"("last_size":0,"side":"","volume_24h":150})");

  // A trade on any venue; binance_futures then goes stale but its volume still counts.
  h.agg->trade(Trade{"binance_futures", "BTC-USD", 100.7, 0.5, "9", "sell", 1});
  h.agg->trade(Trade{"coinbase", "ETH-USD", 10, 3, "10", "buy", 2});
  h.clock.advance(6000ms);
  h.setBook(0, "BTC-USD", 2, 100);
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  envs = drain(h.envCh);
  ASSERT_EQ(envs.size(), 4u);
  EXPECT_EQ(envs[0]->type, "trade");
  EXPECT_THAT(envs[0]->payload, HasSubstr(R"("trade_id":"binance_futures:9")"));
  EXPECT_THAT(envs[3]->payload, HasSubstr(R"("last_size":0.5,"side":"sell","volume_24h":150})"));
}

TEST(AggregatorTest, FullEnvelopeQueueDropsWithoutWaiting) {
  Harness h({"coinbase"});
  h.setBook(0, "BTC-USD", 1, 100);
  auto filler = std::make_shared<const Envelope>();
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(h.envCh.tryPush(filler));

  h.agg->trade(Trade{"coinbase", "BTC-USD", 100, 0.75, "1", "buy", 1});  // returns: dropped
  EXPECT_TRUE(h.agg->publish("BTC-USD"));  // counts as done though both envelopes are dropped
  auto envs = drain(h.envCh);
  ASSERT_EQ(envs.size(), 2000u);
  for (const auto& e : envs) ASSERT_EQ(e, filler);

  // Nothing changed, yet the dropped book and quote go out again, and the dropped trade was
  // still recorded; after that the unchanged book is not repeated.
  EXPECT_TRUE(h.agg->publish("BTC-USD"));
  EXPECT_FALSE(h.agg->publish("BTC-USD"));
  envs = drain(h.envCh);
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0]->type, "snapshot");
  EXPECT_THAT(envs[1]->payload, HasSubstr(R"("last_size":0.75,"side":"buy")"));
}

// The loop itself, on real timers. The fallback tick is pushed out of the way, so after the
// first publication only the gap timer can publish a change that no notification follows.
TEST(AggregatorRunTest, GapTimerPublishesTheFoldedChange) {
  Config cfg;
  cfg.name = "feed";
  cfg.symbols = {"BTC-USD"};
  cfg.snapshotIntervalMs = 200;
  FakeVenue venue("coinbase");
  FakeStrategy strat;
  asio::io_context ioc;
  EnvelopeQueue envCh(ioc.get_executor(), 2000);
  auto ctx = CancelContext::makeRoot();
  Aggregator agg(ctx, cfg, {&venue}, strat, envCh, Aggregator::Options{1h, nullptr});

  std::vector<EnvelopePtr> got;
  auto driver = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto next = [&]() -> asio::awaitable<std::optional<EnvelopePtr>> {
      auto r = co_await (envCh.receive() || sleepFor(*ctx, 10s));
      if (r.index() == 0) co_return std::get<0>(r);
      co_return std::nullopt;
    };
    venue.set("BTC-USD", bookView(1, monoNow(), {{100, 1}}, {{101, 1}}));
    agg.notify("BTC-USD");
    for (int i = 0; i < 2; ++i)
      if (auto e = co_await next(); e && *e) got.push_back(*e);
    venue.set("BTC-USD", bookView(2, monoNow(), {{200, 1}}, {{201, 1}}));
    agg.notify("BTC-USD");  // inside the gap: arms the timer
    for (int i = 0; i < 2; ++i)
      if (auto e = co_await next(); e && *e) got.push_back(*e);
    // Nothing more within a while: one folded publication, no repeats.
    auto extra = co_await (envCh.receive() || sleepFor(*ctx, 300ms));
    EXPECT_EQ(extra.index(), 1u);
    ctx->cancel();
  };
  bool returned = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await agg.run();
        returned = true;
      },
      asio::detached);
  asio::co_spawn(ioc, driver(), asio::detached);
  ioc.run();
  EXPECT_TRUE(returned);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(types(got), testing::ElementsAre("snapshot market.feed.BTC-USD.snapshot",
                                               "ticker market.feed.BTC-USD.ticker",
                                               "snapshot market.feed.BTC-USD.snapshot",
                                               "ticker market.feed.BTC-USD.ticker"));
  EXPECT_THAT(got[2]->payload, HasSubstr(R"("price":200,)"));
  // Built a full gap apart (wall-clock stamps; 1 ms for the two clocks' granularity).
  EXPECT_GE(got[2]->ts - got[0]->ts, 199'000'000);
}

// A connector's message notifies between received() and handled(): the pass runs in handled(),
// with no turn of the loop, and the trade it reported carries the time of the read.
TEST(AggregatorRunTest, HandledMessagePublishesWithoutALoopTurn) {
  Config cfg;
  cfg.name = "feed";
  cfg.symbols = {"BTC-USD"};
  FakeVenue venue("coinbase");
  FakeStrategy strat;
  asio::io_context ioc;
  EnvelopeQueue envCh(ioc.get_executor(), 2000);
  auto ctx = CancelContext::makeRoot();
  Aggregator agg(ctx, cfg, {&venue}, strat, envCh, Aggregator::Options{1h, nullptr});
  std::size_t queuedAtHandled = 0;
  MonoTime tradeReadAt{};
  auto driver = [&]() -> asio::awaitable<void> {
    co_await sleepFor(*ctx, 10ms);  // run() is waiting
    const MonoTime readAt = monoNow() - 1ms;
    agg.received(readAt);
    venue.set("BTC-USD", bookView(1, monoNow(), {{100, 1}}, {{101, 1}}));
    agg.notify("BTC-USD");
    agg.trade(Trade{"coinbase", "BTC-USD", 100, 1, "7", "buy", 1});
    agg.handled();
    queuedAtHandled = envCh.size();  // the trade, the snapshot and the ticker
    if (auto first = envCh.tryPop(); first && *first) tradeReadAt = (*first)->readAt;
    EXPECT_EQ(tradeReadAt, readAt);
    ctx->cancel();
  };
  asio::co_spawn(ioc, agg.run(), asio::detached);
  asio::co_spawn(ioc, driver(), asio::detached);
  ioc.run();
  EXPECT_EQ(queuedAtHandled, 3u);
  EXPECT_NE(tradeReadAt, MonoTime{});
}

}  // namespace
}  // namespace feed
