// feedsim: local simulator of the venues and the hub on one loopback port, for the
// integration tests, offline demos and load runs. See --help.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "binance_sim.h"
#include "coinbase_sim.h"
#include "control.h"
#include "hub_sim.h"
#include "server.h"
#include "sim.h"

namespace {

// Turns the command line into options, builds the markets, both venue simulators and the hub
// around one io_context and router, and serves them until SIGINT or SIGTERM. Start-up is strictly
// ordered: routes are registered and faults applied before the port opens, so the first client
// already meets the requested behaviour. Bad options and faults end the process with status 2, a
// simulator that cannot be built or a port that cannot be opened with status 1. main owns all the
// objects, so the pointers and references handed around stay valid while the loop runs.
constexpr const char* kUsage = R"(usage: feedsim [options]
  --port N                  loopback port to listen on (0: any free port; default 0)
  --seed N                  seed of the reference prices and synthetic books (default 1)
  --rate R                  generated messages per second per product (default 20)
  --fault VENUE:KIND[:K=V,...]
                            a fault to apply at start (repeatable), as /control/fault takes them
  --replay-coinbase FILE    replay a cryptofeed Coinbase capture to each subscriber
  --replay-binance FILE     replay a cryptofeed Binance combined-stream capture
  --replay-binance-rest FILE  the REST depth responses that go with it
  --replay-recording PATH   replay a recording of feed's (a .rec.zst file or a directory of
                            them; repeatable) on both venues, REST snapshots included
  --replay-speed X          replay at the capture's pace times X (default: paced by --rate)
  --no-replay-heartbeats    send no heartbeats while replaying
  --max-queue N             messages queued for one websocket before it is dropped (default 20000)
  --hub-mode MODE[:K=V,...] how the hub at ws /hub answers (see hub_sim.h; default ack)
  --deep-market BPS         Binance books 4000 levels a side (a snapshot holds 1000), every
                            reference price drifting BPS basis points a minute (signed)
Endpoints: ws /coinbase, ws /binance/{public,market}/stream?streams=..., GET /binance/fapi/v1/depth,
ws /hub, GET /control/{fault,book,stats,pause,resume},
GET /control/hub[/stats,/send,/close,/resume].
)";

// The usage text and the header of options repeat this number by hand.
constexpr int kDeepLevels = 4000;

// Being noreturn lets number end in its catch block without returning a value. The exit skips the
// destructors of main's locals.
[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "feedsim: " << message << "\n" << kUsage;
  std::exit(2);
}

// The whole text must be a number: for "20x" only 2 of 3 characters are used, so it is rejected.
// Values too large for the type throw and end in the same message. Narrower ranges are left to the
// caller.
template <class T>
T number(const std::string& flag, const std::string& text) {
  try {
    std::size_t used = 0;
    T v;
    if constexpr (std::is_floating_point_v<T>)
      v = static_cast<T>(std::stod(text, &used));
    else
      v = static_cast<T>(std::stoull(text, &used));
    if (used != text.size()) throw std::invalid_argument(text);
    return v;
  } catch (const std::exception&) {
    usageError("bad value " + text + " for " + flag);
  }
}

feedsim::Options parseOptions(int argc, char** argv) {
  feedsim::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    // Splits at the first equals sign only, so --fault=hub:close:after=2 keeps "hub:close:after=2"
    // as its value.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    // Moves the loop's own index past a separate value, so a branch must call it exactly once.
    auto next = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= argc) usageError("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--port") {
      auto p = number<unsigned long long>(arg, next());
      if (p > 65535) usageError("port out of range");
      o.port = static_cast<std::uint16_t>(p);
    } else if (arg == "--seed") {
      o.seed = number<unsigned long long>(arg, next());
    } else if (arg == "--rate") {
      o.rate = number<double>(arg, next());
      // Written as a negated range so that NaN, which fails every comparison, is refused too. Zero
      // must stay out because main divides by the rate.
      if (!(o.rate > 0 && o.rate <= 100000)) usageError("--rate must be in (0, 100000]");
    } else if (arg == "--replay-speed") {
      o.replaySpeed = number<double>(arg, next());
      if (!(o.replaySpeed >= 0 && o.replaySpeed <= 1e6))
        usageError("--replay-speed must be in [0, 1e6]");
    } else if (arg == "--fault") {
      o.faults.push_back(next());
    } else if (arg == "--hub-mode") {
      // Becomes an ordinary fault in the same list, so hub modes and faults apply in command-line
      // order and the last hub mode wins.
      o.faults.push_back("hub:" + next());
    } else if (arg == "--replay-coinbase") {
      o.replayCoinbase = next();
    } else if (arg == "--replay-binance") {
      o.replayBinance = next();
    } else if (arg == "--replay-binance-rest") {
      o.replayBinanceRest = next();
    } else if (arg == "--replay-recording") {
      o.replayRecording.push_back(next());
    } else if (arg == "--max-queue") {
      o.maxQueue = number<unsigned long long>(arg, next());
      if (o.maxQueue == 0) usageError("--max-queue must be at least 1");
    } else if (arg == "--deep-market") {
      o.driftBpsPerMinute = number<double>(arg, next());
      if (!(std::abs(o.driftBpsPerMinute) <= 10000))
        usageError("--deep-market must be in [-10000, 10000]");
      // A flag of its own, because a drift of 0 is a valid deep market.
      o.deepMarket = true;
    } else if (arg == "--no-replay-heartbeats") {
      o.replayHeartbeats = false;
    } else {
      usageError("unknown option " + arg);
    }
  }
  if (!o.replayBinanceRest.empty() && o.replayBinance.empty())
    usageError("--replay-binance-rest needs --replay-binance");
  if (!o.replayRecording.empty() && !(o.replayCoinbase.empty() && o.replayBinance.empty()))
    usageError("--replay-recording replaces --replay-coinbase and --replay-binance");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  feedsim::Options opt = parseOptions(argc, argv);
  // Before the io_context: the books in its coroutine frames unlist themselves from the markets
  // when those frames go.
  feedsim::Markets markets(opt.seed);
  // Converts the drift from minutes to steps: 60 basis points a minute at a rate of 20 is 60 / 60
  // / 20 = 0.05 per step.
  if (opt.deepMarket) {
    // Every book of a market steps --rate times a second, and each step moves the reference.
    markets.makeDeep(kDeepLevels, opt.driftBpsPerMinute / 60 / opt.rate);
  }
  boost::asio::io_context io;

  // Every endpoint registers its routes here.
  feedsim::Router router;
  std::unique_ptr<feedsim::CoinbaseSim> coinbase;
  std::unique_ptr<feedsim::BinanceSim> binance;
  try {
    coinbase = std::make_unique<feedsim::CoinbaseSim>(io, opt, markets);
    binance = std::make_unique<feedsim::BinanceSim>(io, opt, markets);
  } catch (const std::exception& e) {
    std::cerr << "feedsim: " << e.what() << "\n";
    return 1;
  }
  coinbase->install(router);
  binance->install(router);
  feedsim::HubSim hub(io);
  hub.install(router);
  std::vector<feedsim::VenueSim*> sims = {coinbase.get(), binance.get(), &hub};

  feedsim::Server::Limits limits;
  limits.maxQueuedMessages = opt.maxQueue;
  feedsim::Server server(io, router, limits);
  // These routes need the server itself, so they come last, but still before it listens.
  feedsim::installControl(router, server, sims, markets);

  for (const auto& faultArg : opt.faults) {
    auto f = feedsim::parseFaultArg(faultArg);
    if (!f) usageError("bad --fault " + faultArg + " (want VENUE:KIND[:K=V,...])");
    feedsim::VenueSim* sim = nullptr;
    // The match serves only to reject an unknown venue with the argument in the message;
    // applyFault gets the whole list.
    for (auto* s : sims)
      if (s->name() == f->venue) sim = s;
    if (sim == nullptr) usageError("unknown venue in --fault " + faultArg);
    if (auto why = feedsim::applyFault(sims, markets, *f); !why.empty()) usageError(why);
  }

  std::uint16_t port = 0;
  try {
    // With port 0 the system picks a free one, so the returned number is the one to announce.
    port = server.listen(opt.port);
  } catch (const std::exception& e) {
    std::cerr << "feedsim: listen on 127.0.0.1:" << opt.port << ": " << e.what() << "\n";
    return 1;
  }
  std::printf("feedsim: listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
  // Output to a pipe is buffered, and a script waiting for the port would otherwise not see this
  // line while the simulator runs.
  std::fflush(stdout);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // An error means the wait was cancelled, not that a signal came.
    if (ec) return;
    std::cerr << "feedsim: shutting down\n";
    server.stop();
    io.stop();
  });
  // Writing to a socket the client has closed would by default kill the process; ignored, it
  // becomes an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  // Runs all handlers on this thread and returns once the signal handler has stopped the loop.
  io.run();
  return 0;
}
