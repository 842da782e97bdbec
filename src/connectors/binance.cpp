// The Binance USD-M futures connector: two combined-stream websockets and the REST depth
// snapshots, carried out for the handler, which owns what the messages mean.
//
// A connection lifetime is one group of three tasks: a reader per websocket and the snapshot
// fetcher. The first to end (a read fails, or the process stops) ends the lifetime: each task
// cancels the lifetime's context on its way out, which closes both sockets and the fetch queue,
// and the group returns only once every task has ended. So no task of a lifetime outlives it,
// and a snapshot still in flight can never reach the next lifetime's synchronisers.
#include "connectors/binance.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "async/task_group.h"
#include "async/timer.h"
#include "config/timing.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "ops/metrics.h"
#include "util/log.h"

namespace feed {
namespace {

namespace asio = boost::asio;

// ---- Venue facts --------------------------------------------------------------------------

constexpr std::string_view kDepthPath = "/public";
constexpr std::string_view kMarketPath = "/market";
const std::vector<std::string_view> kDepthStreams = {"depth@100ms"};
const std::vector<std::string_view> kMarketStreams = {"aggTrade", "ticker"};

// The symbols of one lifetime waiting for a snapshot. Each routed symbol is in it at most once:
// it enters at connect or when its synchroniser reports a gap, and a synchroniser reports no
// gap while its fetch is pending, so room for every symbol means a send never fails.
using FetchQueue = asio::experimental::channel<void(boost::system::error_code, BinSymbol*)>;

// The value of the query's "symbol" parameter in a URL or target, empty when it has none. A
// replay finds a snapshot's symbol by it rather than by the whole target, so a recording made
// against one REST URL replays under a configuration that names another.
std::string_view symbolParam(std::string_view target) {
  const auto query = target.find('?');
  if (query == std::string_view::npos) return {};
  for (auto rest = target.substr(query + 1); !rest.empty();) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    if (pair.starts_with("symbol=")) return pair.substr(7);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
  }
  return {};
}

}  // namespace

// ---- The connector ------------------------------------------------------------------------

struct BinanceVenue::Impl {
  explicit Impl(BinanceVenue& v) : self(v) {}

  BinanceVenue& self;

  // The venue bans the address, not a symbol or a connection: after a 429 or 418 no snapshot
  // request of this connector goes out before this point, whichever symbol or connection
  // lifetime asks.
  MonoTime noRequestBefore{};
  MonoClock::duration banLeft() const { return noRequestBefore - MonoClock::now(); }
  void banFor(std::chrono::milliseconds wait) {
    noRequestBefore = std::max(noRequestBefore, MonoClock::now() + wait);
  }

  asio::awaitable<Status> readTask(CancelPtr cctx, net::WsConnection& conn,
                                   std::string_view connName, FetchQueue& toFetch, Sink& sink);
  asio::awaitable<Status> fetchTask(CancelPtr cctx, FetchQueue& toFetch, Sink& sink);
  asio::awaitable<void> fetchWorker(CancelPtr cctx, FetchQueue& toFetch, Sink& sink);
  asio::awaitable<void> fetchUntilSynced(CancelPtr ctx, BinSymbol& s, Sink& sink);
  asio::awaitable<Result<BinanceSnapshot>> fetchSnapshot(CancelContext& ctx,
                                                         std::string_view native);
};

BinanceVenue::BinanceVenue(const Config& cfg, VenueConfig vc)
    : ConnectorFor(cfg, std::move(vc), VenueKind::binanceFutures),
      impl_(std::make_unique<Impl>(*this)) {}

BinanceVenue::~BinanceVenue() = default;

asio::awaitable<Result<BinanceSnapshot>> BinanceVenue::Impl::fetchSnapshot(
    CancelContext& ctx, std::string_view native) {
  metrics().binanceSnapshots.requests.inc();
  const std::string url = self.handler_.snapshotURL(native);
  auto resp =
      co_await net::httpGet(ctx, url, kTiming.snapshotLimit, std::nullopt, net::BodyFor::status200);
  // An answer that arrives as the lifetime ends is not used, so it is not recorded either.
  if (resp && self.recorder_ && !ctx.cancelled())
    self.recorder_->rest(self.vc_.name, resp->status, record::targetOf(url), resp->retryAfter,
                         resp->body);
  if (!resp) {
    if (!ctx.cancelled()) metrics().binanceSnapshots.noAnswer.inc();  // a stop is no failure
    co_return resp.error();
  }
  if (resp->status != 200) {
    metrics().binanceSnapshots.failedWithStatus(resp->status);
    if (resp->status == 429 || resp->status == 418) {
      banFor(snapshotRetryDelay(resp->status, resp->retryAfter));
    }
    co_return Error{"HTTP " + std::to_string(resp->status)};
  }
  auto snap = decodeBinanceSnapshot(resp->body);
  if (!snap) {
    metrics().binanceSnapshots.undecoded.inc();
    co_return wrap("decode", snap.error());
  }
  co_return std::move(*snap);
}

// Fetches snapshots for s until one fits its buffered diffs, or the lifetime ends.
asio::awaitable<void> BinanceVenue::Impl::fetchUntilSynced(CancelPtr ctx, BinSymbol& s,
                                                           Sink& sink) {
  for (;;) {
    if (ctx->cancelled()) co_return;
    if (auto left = banLeft(); left > MonoClock::duration::zero()) {
      if (!co_await sleepFor(*ctx, left)) co_return;
      continue;  // the ban may have been extended meanwhile
    }
    auto snap = co_await fetchSnapshot(*ctx, s.native);
    // An answer that arrives as the lifetime ends belongs to no synchroniser any more.
    if (ctx->cancelled()) co_return;
    if (!snap) {
      log::logf("binance: snapshot {}: {}", s.native, snap.error().text);
      if (self.handler_.abandonRefresh(s)) co_return;  // the book is whole without it
      if (!co_await sleepFor(*ctx, kTiming.snapshotRetry)) co_return;  // a ban may add to this
      continue;
    }
    if (self.handler_.applySnapshot(s, *snap, sink)) co_return;
  }
}

// Takes symbols off the queue one at a time until the lifetime closes it. A worker that ends
// (by an exception) ends the lifetime at once, before its group tells the other workers: their
// requests then end as cancelled, not as failures to log and retry.
asio::awaitable<void> BinanceVenue::Impl::fetchWorker(CancelPtr cctx, FetchQueue& toFetch,
                                                      Sink& sink) {
  CancelOnExit endsTheLifetime{*cctx};
  for (;;) {
    auto [ec, s] = co_await toFetch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await fetchUntilSynced(cctx, *s, sink);
  }
}

// A few workers share the queue: a startup with many symbols is not held up one round trip per
// symbol, and the venue never sees more than a few snapshot requests of ours at once.
asio::awaitable<Status> BinanceVenue::Impl::fetchTask(CancelPtr cctx, FetchQueue& toFetch,
                                                      Sink& sink) {
  CancelOnExit endsTheLifetime{*cctx};
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, fetchWorker(cctx, toFetch, sink), asio::deferred));
  std::vector<Op> workers;
  for (std::size_t i = 0; i < kTiming.snapshotFetchesAtOnce; ++i)
    workers.push_back(asio::co_spawn(ex, fetchWorker(cctx, toFetch, sink), asio::deferred));
  // Workers end only when the queue closes (or one throws): the first to end ends them all.
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(workers))
                             .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (!order.empty() && errors[order[0]]) std::rethrow_exception(errors[order[0]]);
  co_return Error{"cancelled"};
}

// Reads one connection until a read fails.
asio::awaitable<Status> BinanceVenue::Impl::readTask(CancelPtr cctx, net::WsConnection& conn,
                                                     std::string_view connName, FetchQueue& toFetch,
                                                     Sink& sink) {
  CancelOnExit endsTheLifetime{*cctx};
  std::string message;
  for (;;) {
    if (auto st = co_await conn.read(message, kTiming.venueReadDeadline); !st)
      co_return wrap("read", st.error());
    if (self.recorder_)
      self.recorder_->message(self.vc_.name, connName, conn.lastMessageBinary(), message);
    sink.received(conn.lastReadAt());
    auto handled = self.handler_.handle(message, sink);
    sink.handled();
    if (!handled.fetch.empty())
      toFetch.try_send(boost::system::error_code{}, self.handler_.state(handled.fetch));
  }
}

asio::awaitable<Status> BinanceVenue::connect(CancelPtr ctx, Sink& sink) {
  auto& im = *impl_;
  auto cctx = ctx->child();
  auto ex = co_await asio::this_coro::executor;
  // On the heap: in the coroutine frame it sets off GCC 12's -Wmismatched-new-delete, falsely.
  auto queue = std::make_unique<FetchQueue>(ex, handler_.symbols().routes().size());
  FetchQueue& toFetch = *queue;
  // Declared before the guard below so that it is still registered when the guard cancels.
  CancelContext::Registration watcher;
  CancelOnExit endsTheLifetime{*cctx};

  const std::string depthURL = handler_.streamURL(kDepthPath, kDepthStreams);
  auto depthDial =
      co_await net::WsConnection::dial(*cctx, depthURL, {}, std::nullopt, venueWsLimits());
  if (!depthDial) co_return wrap("dial depth", depthDial.error());
  std::shared_ptr<net::WsConnection> depth = std::move(*depthDial);
  if (recorder_)
    recorder_->event(vc_.name, "depth", record::kConnected, record::withoutCredentials(depthURL));
  const std::string marketURL = handler_.streamURL(kMarketPath, kMarketStreams);
  auto marketDial =
      co_await net::WsConnection::dial(*cctx, marketURL, {}, std::nullopt, venueWsLimits());
  if (!marketDial) {
    depth->close();
    co_return wrap("dial market", marketDial.error());
  }
  std::shared_ptr<net::WsConnection> market = std::move(*marketDial);
  if (recorder_)
    recorder_->event(vc_.name, "market", record::kConnected, record::withoutCredentials(marketURL));

  // The watcher: both connections and the fetch queue close when this lifetime ends or the
  // process stops, so every task of the lifetime ends at once.
  watcher = cctx->onCancel([depth, market, &toFetch] {
    depth->close();
    market->close();
    toFetch.close();
  });
  log::logf("binance: connected — symbols={}", handler_.symbols().routes().size());
  recordEvent(record::kSubscribed);
  for (BinSymbol* state : handler_.startSync())
    toFetch.try_send(boost::system::error_code{}, state);

  // The first task to end ends the lifetime, and its result is the lifetime's: a read error, or
  // "cancelled" when the process is stopping (nobody logs that).
  co_return co_await firstToEnd(im.readTask(cctx, *depth, "depth", toFetch, sink),
                                im.readTask(cctx, *market, "market", toFetch, sink),
                                im.fetchTask(cctx, toFetch, sink));
}

// A lifetime's start starts every synchroniser over, and the snapshot answers come from the
// recording where the fetches' answers came in live; the synchronisers' requests for a fetch
// are answered by the records that follow.
void BinanceVenue::replay(record::Record& r, Sink& sink) {
  switch (r.kind) {
    case record::Kind::text:
    case record::Kind::binary:
      replayMessage(r.data, sink);
      break;
    case record::Kind::event:
      if (r.name == record::kSubscribed) (void)handler_.startSync();
      break;
    case record::Kind::rest: {
      if (r.status != 200) break;
      const auto symbol = symbolParam(r.name);
      BinSymbol* s = nullptr;
      for (const auto& [native, state] : handler_.symbols().routes()) {
        if (!symbol.empty() && symbolParam(handler_.snapshotURL(state->native)) == symbol)
          s = state;
      }
      if (!s) break;
      auto snap = decodeBinanceSnapshot(r.data);
      if (!snap) break;
      (void)handler_.applySnapshot(*s, *snap, sink);
      break;
    }
  }
}

}  // namespace feed
