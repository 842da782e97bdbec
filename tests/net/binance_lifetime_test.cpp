// The Binance connector in this process against the simulator. A connection lifetime is one
// joined group of tasks: when it ends nothing of it is left on the loop (the loop runs out of
// work), and an exception in any of its tasks reaches whoever runs the connector.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "connectors/binance.h"
#include "fake_venue.h"
#include "feedsim_harness.h"
#include "util/log.h"

namespace feed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FeedSim;

Config simConfig(const FeedSim& sim) {
  Config cfg;
  cfg.symbols = {"BTC-USD", "ETH-USD"};
  cfg.reconnectBaseMs = 100;
  cfg.reconnectMaxMs = 1000;
  cfg.venues = {VenueConfig{"binance_futures",
                            sim.wsBase() + "/binance",
                            sim.httpBase() + "/binance",
                            {{"BTC-USD", "BTCUSDT"}, {"ETH-USD", "ETHUSDT"}}}};
  return cfg;
}

// Throws from the first call of the kind it is told to.
struct ThrowingSink final : Sink {
  bool onNotify = false, onTrade = false;
  void notify(std::string_view) override {
    if (onNotify) throw std::runtime_error("sink failed");
  }
  void trade(const Trade&) override {
    if (onTrade) throw std::runtime_error("sink failed");
  }
  void volume(std::string_view, std::string_view, double) override {}
};

struct Outcome {
  bool ended = false;  // run() completed
  std::exception_ptr error;
  bool idle = false;  // the loop ran out of work before the limit
};

// Runs the connector on a fresh loop until the loop has no work left, or 60 s have passed.
// stopAfter > 0: the process-wide context is cancelled after that long.
Outcome runConnector(BinanceVenue& venue, Sink& sink, std::chrono::milliseconds stopAfter) {
  asio::io_context io;
  auto root = CancelContext::makeRoot();
  Outcome out;
  asio::co_spawn(io, venue.run(root, sink), [&](std::exception_ptr e) {
    out.ended = true;
    out.error = e;
  });
  asio::steady_timer stop(io);
  if (stopAfter > 0ms) {
    stop.expires_after(stopAfter);
    stop.async_wait([&](boost::system::error_code) { root->cancel(); });
  }
  io.run_for(60s);
  out.idle = io.stopped();
  return out;
}

std::string what(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

TEST(BinanceLifetime, AnExceptionInAnyTaskEndsTheLifetimeAndReachesTheCaller) {
  auto sim = FeedSim::start(FEEDSIM_BIN, {"--rate", "50"});
  Config cfg = simConfig(*sim);
  struct Case {
    const char* name;
    bool onNotify, onTrade;
  } cases[] = {
      {"a book update (depth reader or snapshot fetcher)", true, false},
      {"a trade (market reader)", false, true},
  };
  std::vector<std::string> lines;
  log::setCaptureForTesting([&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    BinanceVenue venue(cfg, cfg.venues[0]);
    ThrowingSink sink;
    sink.onNotify = c.onNotify;
    sink.onTrade = c.onTrade;
    Outcome out = runConnector(venue, sink, 0ms);
    ASSERT_TRUE(out.idle) << "a task of the lifetime is still running";
    ASSERT_TRUE(out.ended);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(what(out.error), "sink failed");
    // The requests the lifetime's end cut short were not failures.
    for (const auto& l : lines) EXPECT_EQ(l.find("binance: snapshot"), std::string::npos) << l;
  }
  log::setCaptureForTesting(nullptr);
}

TEST(BinanceLifetime, StoppingLeavesNothingRunning) {
  auto sim = FeedSim::start(FEEDSIM_BIN, {"--rate", "50"});
  Config cfg = simConfig(*sim);
  BinanceVenue venue(cfg, cfg.venues[0]);
  test::RecordingSink sink;
  Outcome out = runConnector(venue, sink, 1500ms);
  ASSERT_TRUE(out.idle) << "a task of the lifetime is still running";
  EXPECT_TRUE(out.ended);
  EXPECT_FALSE(out.error);
  EXPECT_GT(sink.notifies, 0);  // it did run before the stop
  EXPECT_TRUE(venue.book("BTC-USD", 10, 25).has_value());
}

}  // namespace
}  // namespace feed
