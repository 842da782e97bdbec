// Wiring of the running service: see service.h.
#include "app/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "aggregate/aggregator.h"
#include "app/endpoints.h"
#include "async/task_group.h"
#include "composite/strategy.h"
#include "config/listen_address.h"
#include "config/timing.h"
#include "net/http_server.h"
#include "ops/metrics.h"
#include "ops/service_status.h"
#include "publish/envelope_id.h"
#include "record/recorder.h"
#include "util/log.h"
#include "util/text.h"
#include "writers/dry_writer.h"
#include "writers/envelope_queue.h"
#include "writers/hub_writer.h"

namespace feed {
namespace asio = boost::asio;

namespace {

// Everything the tasks share. Each task holds a reference, so the parts outlive the main task
// and stay valid until the last task's frame is gone (the venue and aggregator tasks are not
// waited for at shutdown).
struct Parts {
  explicit Parts(const asio::any_io_executor& ex) : envCh(ex, kTiming.envelopeQueueCapacity) {}
  // First, so that it goes last: the venues hold it, and its end writes out what it holds.
  std::unique_ptr<record::Recorder> recorder;
  EnvelopeQueue envCh;
  std::unique_ptr<Strategy> strat;
  std::vector<std::unique_ptr<Connector>> venues;
  std::unique_ptr<Aggregator> agg;
  std::unique_ptr<net::HttpServer> ops;  // /metrics and /healthz, when metrics_listen is set
};

asio::awaitable<void> runVenue(std::shared_ptr<Parts> parts, std::size_t i, CancelPtr root) {
  co_await parts->venues[i]->run(std::move(root), *parts->agg);
}

asio::awaitable<void> runAggregator(std::shared_ptr<Parts> parts) { co_await parts->agg->run(); }

// Plays the recording, then stops the service: the writer has printed the last envelope.
asio::awaitable<void> runReplay(std::shared_ptr<Parts> parts, ReplayOptions opts, CancelPtr root) {
  std::vector<Connector*> venues;
  for (auto& v : parts->venues) venues.push_back(v.get());
  if (auto st = co_await replayRecording(*root, opts, venues, *parts->agg, parts->envCh); !st)
    log::line(st.error().text);
  root->cancel();
}

Status startRecording(Parts& parts, const RecordConfig& rc) {
  record::RecorderOptions opts;
  opts.dir = rc.dir;
  opts.maxFileBytes = rc.maxFileMb << 20;
  opts.maxFileSeconds = rc.maxFileMinutes * 60;
  opts.queueBytes = static_cast<std::size_t>(rc.queueMb) << 20;
  auto& m = metrics().record;
  auto recorder =
      record::Recorder::start(opts, {&m.written, &m.droppedQueueFull, &m.droppedWriteError});
  if (!recorder) return recorder.error();
  parts.recorder = std::move(*recorder);
  for (auto& v : parts.venues) v->recordTo(parts.recorder.get());
  log::logf("feed: recording venue input to {}", rc.dir);
  return {};
}

asio::awaitable<void> runOpsServer(std::shared_ptr<Parts> parts, CancelPtr root) {
  co_await parts->ops->serve(std::move(root));
}

// The service as /metrics and /healthz show it. Weak: a client still being answered must not
// keep the parts alive, nor find them gone.
ServiceStatus statusOf(const std::weak_ptr<Parts>& weak, const Config& cfg) {
  auto parts = weak.lock();
  if (!parts) return ServiceStatus{};
  std::vector<Venue*> venues;
  for (auto& v : parts->venues) venues.push_back(v.get());
  ServiceStatus s = collectStatus(cfg, venues, monoNow());
  s.queueDepth = parts->envCh.size();
  s.queueCapacity = parts->envCh.capacity();
  s.hubConnected = metrics().hubConnected.value() == 1;
  return s;
}

// Bound before any task starts, so that a port already taken fails the start like a
// configuration error instead of leaving the operators blind.
asio::awaitable<Status> listenOps(const std::shared_ptr<Parts>& parts, const Config& cfg) {
  auto addr = parseListenAddress(cfg.metricsListen);  // validation has accepted it
  if (!addr) co_return wrap("metrics_listen", addr.error());
  std::weak_ptr<Parts> weak = parts;
  auto handler = [weak, &cfg](std::string_view path) {
    return answerOpsRequest(path, metrics(), [&] { return statusOf(weak, cfg); });
  };
  auto server = co_await net::HttpServer::listen(addr->host, addr->port, std::move(handler));
  if (!server) co_return wrap("metrics_listen", server.error());
  parts->ops = std::move(*server);
  log::logf("feed: metrics and health on http://{} (/metrics, /healthz)",
            parts->ops->localAddress());
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> runService(const Config& cfg, CancelPtr root) {
  co_return co_await runService(cfg, std::move(root), ServiceOptions{});
}

asio::awaitable<Status> runService(const Config& cfg, CancelPtr root, ServiceOptions opts) {
  auto parts = std::make_shared<Parts>(co_await asio::this_coro::executor);
  auto strategy = strategyKind(cfg.strategy, cfg.strategyDepthBps);
  if (!strategy) co_return strategy.error();
  parts->strat = newStrategy(*strategy, cfg.strategyDepthBps);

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

  if (!cfg.metricsListen.empty()) {
    if (auto st = co_await listenOps(parts, cfg); !st) co_return st;
  }
  if (cfg.record.enabled && !opts.replay) {
    if (auto st = startRecording(*parts, cfg.record); !st) co_return st;
  }

  auto ex = co_await asio::this_coro::executor;
  if (parts->ops) asio::co_spawn(ex, runOpsServer(parts, root), rethrowFailure);
  if (opts.replay) {
    // Identifiers are part of the output a replay repeats exactly.
    fixEnvelopeIds();
    asio::co_spawn(ex, runReplay(parts, std::move(*opts.replay), root), rethrowFailure);
  } else {
    for (std::size_t i = 0; i < parts->venues.size(); ++i)
      asio::co_spawn(ex, runVenue(parts, i, root), rethrowFailure);
    asio::co_spawn(ex, runAggregator(parts), rethrowFailure);
  }

  Status outcome;
  if (cfg.dryRun) {
    outcome = co_await runDryWriter(*root, parts->envCh, opts.dryFd);
  } else {
    co_await runNorvaneWriter(root, cfg, parts->envCh);
  }
  root->cancel();
  co_return outcome;
}

}  // namespace feed
