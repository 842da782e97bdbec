// Wiring of the running service: see service.h.
#include "service.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "aggregator.h"
#include "dry_writer.h"
#include "strategy.h"
#include "util/log.h"
#include "util/queue.h"
#include "util/text.h"
#include "util/timer.h"

namespace feed {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kEnvelopeQueueCapacity = 2000;

// Everything the tasks share. Each task holds a reference, so the parts outlive the main task
// and stay valid until the last task's frame is gone (the venue and aggregator tasks are not
// waited for at shutdown).
struct Parts {
  BoundedQueue<EnvelopePtr> envCh{kEnvelopeQueueCapacity};
  std::unique_ptr<Strategy> strat;
  std::vector<std::unique_ptr<Venue>> venues;
  std::unique_ptr<Aggregator> agg;
};

asio::awaitable<void> runVenue(std::shared_ptr<Parts> parts, std::size_t i, CancelPtr root) {
  co_await parts->venues[i]->run(std::move(root), *parts->agg);
}

asio::awaitable<void> runAggregator(std::shared_ptr<Parts> parts) { co_await parts->agg->run(); }

// A task that fails with an exception has a bug: let it end the process loudly.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

asio::awaitable<Status> runService(const Config& cfg, CancelPtr root) {
  co_return co_await runService(cfg, std::move(root), ServiceOptions{});
}

asio::awaitable<Status> runService(const Config& cfg, CancelPtr root, ServiceOptions opts) {
  auto parts = std::make_shared<Parts>();
  auto strat = newStrategy(cfg.strategy, cfg.strategyDepthBps);
  if (!strat) co_return strat.error();
  parts->strat = std::move(*strat);

  for (const auto& vc : cfg.venues) {
    auto venue = opts.makeVenue(cfg, vc);
    if (!venue) co_return venue.error();
    parts->venues.push_back(std::move(*venue));
  }
  if (parts->venues.size() == 1)
    log::logf("feed: single venue {} — streaming its raw book, no aggregation",
              quote(parts->venues.front()->name()));
  else
    log::logf("feed: aggregating {} venues with strategy {}", parts->venues.size(),
              quote(parts->strat->name()));

  std::vector<Venue*> venues;
  for (auto& v : parts->venues) venues.push_back(v.get());
  parts->agg =
      std::make_unique<Aggregator>(root, cfg, std::move(venues), *parts->strat, parts->envCh);

  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < parts->venues.size(); ++i)
    asio::co_spawn(ex, runVenue(parts, i, root), rethrow);
  asio::co_spawn(ex, runAggregator(parts), rethrow);

  if (cfg.dryRun) {
    co_await runDryWriter(*root, parts->envCh, opts.dryFd);
  } else {
    // No hub writer yet: the queue fills and drops, and the main task waits for the stop.
    while (!root->cancelled()) co_await sleepFor(*root, std::chrono::hours(24));
  }
  root->cancel();
  co_return Status{};
}

}  // namespace feed
