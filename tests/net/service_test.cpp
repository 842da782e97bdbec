// Wiring of the service: start-up with fake connectors in dry-run mode prints snapshot, ticker
// and trade envelopes; start-up errors come back as configuration errors.
#include "app/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "async/timer.h"
#include "fake_venue.h"
#include "util/log.h"

namespace feed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;

// A connector that, once running, has a ready book and reports one trade and one volume.
class ReportingVenue final : public Connector {
 public:
  explicit ReportingVenue(std::string name) : book_(std::move(name)) {}
  std::optional<BookView> book(std::string_view symbol, int depth, double nearBps) const override {
    return book_.book(symbol, depth, nearBps);
  }
  std::optional<BookStamp> bookStamp(std::string_view symbol) const override {
    return book_.bookStamp(symbol);
  }
  std::string_view name() const override { return book_.name(); }
  asio::awaitable<void> run(CancelPtr ctx, Sink& sink) override {
    book_.set("BTC-USD", test::bookView(1, monoNow(), {{100, 1}}, {{101, 2}}));
    sink.notify("BTC-USD");
    sink.volume(book_.name(), "BTC-USD", 12.5);
    sink.trade(Trade{std::string(book_.name()), "BTC-USD", 100.5, 0.3, "77", "buy", 1});
    while (!ctx->cancelled()) co_await sleepFor(*ctx, 1h);
  }

 private:
  test::FakeVenue book_;
};

struct LogCapture {
  LogCapture() {
    log::setCaptureForTesting([this](std::string_view m) { lines.emplace_back(m); });
  }
  ~LogCapture() { log::setCaptureForTesting({}); }
  std::vector<std::string> lines;
};

Config baseConfig(std::vector<std::string> venueNames) {
  Config cfg;
  cfg.symbols = {"BTC-USD"};
  cfg.strategy = "merge";
  cfg.dryRun = true;
  for (auto& n : venueNames) cfg.venues.push_back(VenueConfig{n, "", "", {{"BTC-USD", "x"}}});
  return cfg;
}

Result<std::unique_ptr<Connector>> makeReporting(const Config&, const VenueConfig& vc) {
  return std::unique_ptr<Connector>(std::make_unique<ReportingVenue>(vc.name));
}

// Runs the service until `stopWhen` holds for what it printed (or 20 s pass), then stops it.
struct Run {
  Status status;
  std::string out;
  bool returned = false;
};
Run runDry(const Config& cfg, VenueFactory factory,
           std::function<bool(const std::string&)> stopWhen) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  auto root = CancelContext::makeRoot();
  Run r;
  // The loop owns the cancellation tree: the reader thread asks it to stop through a post.
  asio::io_context ioc;
  std::thread reader([&] {
    char buf[4096];
    auto deadline = monoNow() + 20s;
    while (!stopWhen(r.out) && monoNow() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<std::size_t>(n));
    }
    asio::post(ioc, [&] { root->cancel(); });
  });
  asio::co_spawn(ioc, runService(cfg, root, ServiceOptions{std::move(factory), fds[1]}),
                 [&](std::exception_ptr e, Status st) {
                   if (e) std::rethrow_exception(e);
                   r.status = std::move(st);
                   r.returned = true;
                   ioc.stop();  // like the entry: the venue and aggregator tasks are not awaited
                 });
  ioc.run();
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return r;
}

bool hasAllTypes(const std::string& out) {
  return out.find(R"("type": "snapshot")") != std::string::npos &&
         out.find(R"("type": "ticker")") != std::string::npos &&
         out.find(R"("type": "trade")") != std::string::npos;
}

TEST(ServiceTest, DryRunPrintsEnvelopesFromTwoVenues) {
  LogCapture logs;
  auto cfg = baseConfig({"coinbase", "binance_futures"});
  auto r = runDry(cfg, makeReporting, hasAllTypes);
  ASSERT_TRUE(r.returned);
  EXPECT_TRUE(r.status.ok());
  EXPECT_TRUE(hasAllTypes(r.out)) << r.out;
  // Both venues' books are merged: sizes add up at the shared prices.
  EXPECT_THAT(r.out, HasSubstr("\"price\": 100,\n        \"size\": 2,\n"));
  EXPECT_THAT(r.out, HasSubstr(R"("volume_24h": 25)"));
  EXPECT_THAT(logs.lines, testing::Contains("feed: aggregating 2 venues with strategy \"merge\""));
}

TEST(ServiceTest, SingleVenueStillGoesThroughTheAggregator) {
  LogCapture logs;
  auto cfg = baseConfig({"coinbase"});
  auto r = runDry(cfg, makeReporting, hasAllTypes);
  EXPECT_TRUE(r.status.ok());
  EXPECT_TRUE(hasAllTypes(r.out)) << r.out;
  EXPECT_THAT(logs.lines, testing::Contains("feed: single venue \"coinbase\" \u2014 streaming its "
                                            "raw book, no aggregation"));
}

TEST(ServiceTest, StartupErrorsAreReturnedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::string strategy;
    std::vector<std::string> venues;
    std::string want;
    int built;  // venues built before the failure, in file order
  } cases[] = {
      {"unknown venue",
       "merge",
       {"coinbase", "kraken", "binance_futures"},
       "unknown venue \"kraken\"",
       1},
      {"unknown strategy",
       "mode",
       {"coinbase"},
       "unknown strategy \"mode\" (want weighted_median or merge)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto cfg = baseConfig(c.venues);
    cfg.strategy = c.strategy;
    int built = 0;
    auto factory = [&](const Config& cf,
                       const VenueConfig& vc) -> Result<std::unique_ptr<Connector>> {
      if (vc.name == "kraken") return newVenue(cf, vc);
      ++built;
      return makeReporting(cf, vc);
    };
    auto r = runDry(cfg, factory, [](const std::string&) { return true; });
    ASSERT_TRUE(r.returned);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().text, c.want);
    EXPECT_EQ(built, c.built);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(logs.lines.empty());  // the entry logs the error; no start-up line came first
  }
}

}  // namespace
}  // namespace feed
