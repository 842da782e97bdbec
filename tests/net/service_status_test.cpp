// The operators' view: the service's state as collected from the venues, the health verdict,
// the exposition text (checked by promtool when it is installed) and the routing of /metrics,
// /healthz and everything else.
#include "ops/service_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/endpoints.h"
#include "fake_venue.h"
#include "ops/health.h"
#include "ops/metrics.h"
#include "ops/metrics_text.h"
#include "process.h"

namespace feed {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Two venues, two symbols, a configurable clock; the state as the service would collect it.
class StatusTest : public ::testing::Test {
 protected:
  StatusTest() {
    cfg.symbols = {"BTC-USD", "ETH-USD"};
    cfg.staleAfterMs = 1000;
    venues = {&cb, &bn};
  }
  ServiceStatus collect(bool hubConnected) {
    ServiceStatus s = collectStatus(cfg, venues, now);
    s.hubConnected = hubConnected;
    return s;
  }

  Config cfg;
  test::FakeVenue cb{"coinbase"}, bn{"binance_futures"};
  std::vector<Venue*> venues;
  MonoTime now = MonoTime{} + 1h;
};

TEST_F(StatusTest, BooksAsTheAggregatorSeesThem) {
  cb.set("BTC-USD",
         test::bookView(3, now - 1000ms, {{100, 1}, {99, 2}}, {{101, 1}}));  // at the limit
  cb.set("ETH-USD", test::bookView(4, now - 1001ms, {{10, 1}}, {}));         // one past it
  bn.set("BTC-USD", std::nullopt);                                           // not ready
  ServiceStatus s = collect(true);
  ASSERT_EQ(s.books.size(), 4u);
  const BookStatus& btc = s.books[0];
  EXPECT_EQ(btc.venue, "coinbase");
  EXPECT_EQ(btc.symbol, "BTC-USD");
  EXPECT_TRUE(btc.ready);
  EXPECT_TRUE(btc.fresh);
  EXPECT_DOUBLE_EQ(btc.ageSeconds, 1.0);
  EXPECT_EQ(btc.bestBid, 100);
  EXPECT_EQ(btc.bestAsk, 101);
  const BookStatus& eth = s.books[1];
  EXPECT_TRUE(eth.ready);
  EXPECT_FALSE(eth.fresh);
  EXPECT_EQ(eth.bestAsk, std::nullopt);
  EXPECT_EQ(s.books[2].venue, "binance_futures");
  EXPECT_FALSE(s.books[2].ready);
  EXPECT_FALSE(s.books[3].ready);  // a symbol the venue never heard of
}

TEST_F(StatusTest, HealthNeedsAFreshVenuePerSymbolAndTheHub) {
  cb.set("BTC-USD", test::bookView(1, now, {{100, 1}}, {{101, 1}}));
  BookView narrow = test::bookView(1, now - 5s, {{10, 1}}, {{11, 1}});
  narrow.coverageBps = 23.75;
  bn.set("ETH-USD", narrow);
  HealthReport h = assessHealth(collect(false));
  EXPECT_FALSE(h.healthy);
  EXPECT_EQ(h.body,
            R"({"status":"unhealthy","hub":"down","symbols":{"BTC-USD":{"coinbase":"fresh",)"
            R"("binance_futures":"not_ready"},"ETH-USD":{"coinbase":"not_ready",)"
            R"("binance_futures":"stale"}},"coverage_bps":{"BTC-USD":{"coinbase":null},)"
            R"("ETH-USD":{"binance_futures":23.75}},"problems":["ETH-USD: no fresh venue",)"
            R"("hub: not connected"]})"
            "\n");

  bn.touch("ETH-USD", now);
  h = assessHealth(collect(true));
  EXPECT_TRUE(h.healthy) << h.body;
  EXPECT_THAT(h.body, HasSubstr(R"("status":"ok","hub":"connected")"));
  EXPECT_THAT(h.body, HasSubstr(R"("problems":[])"));

  // In dry run there is no hub to miss.
  cfg.dryRun = true;
  h = assessHealth(collect(false));
  EXPECT_TRUE(h.healthy) << h.body;
  EXPECT_THAT(h.body, HasSubstr(R"("hub":"dry_run")"));
}

TEST_F(StatusTest, SymbolListedTwiceIsOneSeries) {
  cfg.symbols = {"BTC-USD", "BTC-USD"};
  ServiceStatus s = collect(true);
  EXPECT_EQ(s.symbols, std::vector<std::string>{"BTC-USD"});
  EXPECT_EQ(s.books.size(), 2u);
}

// Every sample belongs to the family announced just before it (a histogram's by its suffixes),
// each family once, HELP then TYPE.
void expectWellFormed(const std::string& text) {
  std::istringstream in(text);
  std::string line, family;
  std::set<std::string> seen;
  const std::regex help("# HELP (feed_[a-z_]+) .+"),
      type("# TYPE (feed_[a-z_]+) (counter|gauge|histogram)");
  const std::regex sample(R"((feed_[a-z_]+)(\{([a-z_]+="([^"\\]|\\.)*",?)*\})? [-+0-9.eNaInf]+)");
  std::smatch m;
  bool expectType = false, histogram = false;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(seen.insert(m[1]).second) << "family twice: " << line;
      family = m[1];
      expectType = true;
    } else if (std::regex_match(line, m, type)) {
      EXPECT_TRUE(expectType && m[1] == family) << line;
      expectType = false;
      histogram = m[2] == "histogram";
    } else if (std::regex_match(line, m, sample)) {
      if (histogram)
        EXPECT_THAT(std::string(m[1]),
                    testing::AnyOf(family + "_bucket", family + "_sum", family + "_count"))
            << line;
      else
        EXPECT_EQ(m[1], family) << line;
    } else {
      ADD_FAILURE() << "not a line of the format: " << line;
    }
  }
}

TEST_F(StatusTest, ExpositionText) {
  Metrics m;
  m.venue(VenueKind::coinbase).messages["l2update"].add(3);
  m.venue(VenueKind::binanceFutures).skipped.inc();
  m.venue(VenueKind::coinbase).crossedResyncs.inc();
  m.binanceSnapshots.failedWithStatus(503);
  m.venue(VenueKind::coinbase).reconnects.inc();
  m.envelopesDropped["trade"].add(2);
  // On the bounds, between them and beyond the last: le is an upper bound that includes itself.
  for (std::int64_t ns : {5'000, 7'000, 50'000, 2'000'000'000})
    m.venue(VenueKind::binanceFutures).tradePublish.observe(ns);
  m.published("BTC-USD");
  m.published("OLD-SYMBOL");  // counted by an earlier configuration: not shown
  m.coverageRefreshed("ETH-USD");
  m.coverageRefreshed("ETH-USD");
  cfg.symbols = {"BTC-USD", "ETH-USD", "odd \"sym\"\\\n"};
  cb.set("BTC-USD", test::bookView(1, now - 250ms, {{100.5, 1}}, {{101, 1}}));
  BookView narrow = test::bookView(1, now, {{10, 1}}, {{11, 1}});
  narrow.coverageBps = 23.5;
  cb.set("ETH-USD", narrow);
  ServiceStatus s = collect(true);
  s.queueDepth = 7;
  s.queueCapacity = 2000;
  std::string text = metricsText(m, s);
  expectWellFormed(text);

  for (const char* want : {
           R"(feed_venue_messages_total{venue="coinbase",kind="l2update"} 3)",
           R"(feed_venue_messages_total{venue="binance_futures",kind="depthUpdate"} 0)",
           R"(feed_venue_messages_skipped_total{venue="binance_futures"} 1)",
           R"(feed_book_crossed_resyncs_total{venue="coinbase"} 1)",
           R"(feed_book_crossed_resyncs_total{venue="binance_futures"} 0)",
           R"(feed_binance_snapshot_failures_total{status="503"} 1)",
           R"(feed_binance_snapshot_failures_total{status="error"} 0)",
           R"(feed_reconnects_total{label="coinbase"} 1)",
           R"(feed_envelopes_dropped_total{type="trade"} 2)",
           R"(feed_trade_publish_seconds_bucket{venue="binance_futures",le="5e-06"} 1)",
           R"(feed_trade_publish_seconds_bucket{venue="binance_futures",le="1e-05"} 2)",
           R"(feed_trade_publish_seconds_bucket{venue="binance_futures",le="2.5e-05"} 2)",
           R"(feed_trade_publish_seconds_bucket{venue="binance_futures",le="5e-05"} 3)",
           R"(feed_trade_publish_seconds_bucket{venue="binance_futures",le="0.1"} 3)",
           R"(feed_trade_publish_seconds_bucket{venue="binance_futures",le="+Inf"} 4)",
           R"(feed_trade_publish_seconds_sum{venue="binance_futures"} 2.000062)",
           R"(feed_trade_publish_seconds_count{venue="binance_futures"} 4)",
           R"(feed_trade_publish_seconds_bucket{venue="coinbase",le="+Inf"} 0)",
           R"(feed_trade_publish_seconds_count{venue="coinbase"} 0)",
           "feed_envelope_queue_depth 7",
           "feed_hub_connected 1",
           R"(feed_book_ready{venue="coinbase",symbol="BTC-USD"} 1)",
           R"(feed_book_ready{venue="binance_futures",symbol="BTC-USD"} 0)",
           R"(feed_book_update_age_seconds{venue="coinbase",symbol="BTC-USD"} 0.25)",
           R"(feed_book_best_bid{venue="coinbase",symbol="BTC-USD"} 100.5)",
           R"(feed_publications_total{symbol="BTC-USD"} 1)",
           R"(feed_publications_total{symbol="ETH-USD"} 0)",
           R"(feed_book_coverage_bps{venue="coinbase",symbol="BTC-USD"} +Inf)",
           R"(feed_book_coverage_bps{venue="coinbase",symbol="ETH-USD"} 23.5)",
           R"(feed_binance_coverage_refreshes_total{symbol="ETH-USD"} 2)",
           R"(feed_book_ready{venue="coinbase",symbol="odd \"sym\"\\\n"} 0)",
       })
    EXPECT_THAT(text, HasSubstr(std::string(want) + "\n"));
  // A book that is not ready has no age or prices to show.
  EXPECT_THAT(text, Not(HasSubstr(R"(feed_book_update_age_seconds{venue="binance_futures")")));
  EXPECT_THAT(text, Not(HasSubstr("OLD-SYMBOL")));
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\nfeed_build_info\{version="[0-9.]+",revision="[0-9a-f]*"\} 1\n)")));
}

TEST(MetricsTextTest, SampleValues) {
  EXPECT_EQ(sampleValue(0), "0");
  EXPECT_EQ(sampleValue(65000.5), "65000.5");
  EXPECT_EQ(sampleValue(1e21), "1e+21");
  EXPECT_EQ(sampleValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(sampleValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(sampleValue(-std::numeric_limits<double>::infinity()), "-Inf");
}

// promtool, the Prometheus project's own checker, reads the text as a server would.
TEST_F(StatusTest, PromtoolAcceptsTheText) {
  if (::access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/deps adds it)";
  cfg.symbols = {"BTC-USD", "odd \"sym\"\\\n"};
  cb.set("BTC-USD", test::bookView(1, now, {{100.5, 1}}, {{101, 1}}));
  Metrics m;
  m.binanceSnapshots.failedWithStatus(429);
  m.venue(VenueKind::coinbase).tradePublish.observe(12'000);
  test::TempDir dir;
  std::string file = dir.write("metrics.txt", metricsText(m, collect(false)));
  test::SpawnOptions opts;
  opts.args = {"-c", "exec promtool check metrics < '" + file + "'"};
  auto p = test::Process::spawn("/bin/sh", opts);
  auto st = p->waitExit(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->text() << "\n" << p->out() << p->err();
  EXPECT_EQ(p->err(), "");  // lint remarks come on standard error
}

TEST_F(StatusTest, Routes) {
  Metrics m;
  int collected = 0;
  auto status = [&] {
    ++collected;
    return collect(false);
  };
  net::HttpAnswer a = answerOpsRequest("/metrics", m, status);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(a.body, HasSubstr("feed_hub_connected 0\n"));

  a = answerOpsRequest("/healthz", m, status);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_THAT(a.body, HasSubstr(R"("status":"unhealthy")"));
  EXPECT_EQ(collected, 2);

  for (const char* path : {"/", "/metrics/", "/healthz/x", "/Metrics"}) {
    EXPECT_EQ(answerOpsRequest(path, m, status).status, 404) << path;
  }
  EXPECT_EQ(collected, 2);  // nothing is looked at for a path that does not exist
}

}  // namespace
}  // namespace feed
