// The Binance USD-M futures connector. Depth diffs go through one synchroniser per symbol;
// aggregate trades and 24-hour tickers go straight to the sink.
//
// A connection lifetime is one group of three tasks: a reader per websocket and the snapshot
// fetcher. The first to end (a read fails, or the process stops) ends the lifetime: each task
// cancels the lifetime's context on its way out, which closes both sockets and the fetch queue,
// and the group returns only once every task has ended. So no task of a lifetime outlives it,
// and a snapshot still in flight can never reach the next lifetime's synchronisers.
#include "venue_binance.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <exception>

#include "json_read.h"
#include "metrics.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "timing.h"
#include "util/decimal.h"
#include "util/log.h"
#include "util/task_group.h"
#include "util/timer.h"

namespace feed {
namespace {

namespace asio = boost::asio;

// ---- Venue facts --------------------------------------------------------------------------

constexpr std::string_view kDepthPath = "/public";
constexpr std::string_view kMarketPath = "/market";
const std::vector<std::string_view> kDepthStreams = {"depth@100ms"};
const std::vector<std::string_view> kMarketStreams = {"aggTrade", "ticker"};

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Events name their symbol in upper case, whatever case the configuration uses.
std::string upperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The symbols of one lifetime waiting for a snapshot. Each routed symbol is in it at most once:
// it enters at connect or when its synchroniser reports a gap, and a synchroniser reports no
// gap while its fetch is pending, so room for every symbol means a send never fails.
using FetchQueue = asio::experimental::channel<void(boost::system::error_code, BinSymbol*)>;

}  // namespace

// ---- The connector ------------------------------------------------------------------------

struct BinanceVenue::Impl {
  explicit Impl(BinanceVenue& v) : self(v) {}

  BinanceVenue& self;
  // Per-message scratch, reused (one reader runs handle at a time on a single-threaded context).
  json::Reader reader;
  BinMessage msg;

  // The venue bans the address, not a symbol or a connection: after a 429 or 418 no snapshot
  // request of this connector goes out before this point, whichever symbol or connection
  // lifetime asks.
  MonoTime noRequestBefore{};
  MonoClock::duration banLeft() const { return noRequestBefore - MonoClock::now(); }
  void banFor(std::chrono::milliseconds wait) {
    noRequestBefore = std::max(noRequestBefore, MonoClock::now() + wait);
  }

  asio::awaitable<Status> readTask(CancelPtr cctx, net::WsConnection& conn, FetchQueue& toFetch,
                                   Sink& sink);
  asio::awaitable<Status> fetchTask(CancelPtr cctx, FetchQueue& toFetch, Sink& sink);
  asio::awaitable<void> fetchWorker(CancelPtr cctx, FetchQueue& toFetch, Sink& sink);
  asio::awaitable<void> fetchUntilSynced(CancelPtr ctx, BinSymbol& s, Sink& sink);
  asio::awaitable<Result<BinanceSnapshot>> fetchSnapshot(CancelContext& ctx,
                                                         std::string_view native);
};

BinanceVenue::BinanceVenue(const Config& cfg, VenueConfig vc)
    : Connector(cfg, std::move(vc), VenueKind::binanceFutures, upperCase),
      impl_(std::make_unique<Impl>(*this)) {}

BinanceVenue::~BinanceVenue() = default;

BinSyncer* BinanceVenue::syncer(std::string_view symbol) {
  BinSymbol* state = symbols_.byCanonical(symbol);
  return state ? &state->syncer : nullptr;
}

std::string BinanceVenue::streamURL(std::string_view path,
                                    const std::vector<std::string_view>& suffixes) const {
  std::string streams;
  for (const auto& [native, state] : symbols_.routes()) {
    std::string lower = lowerCase(native);
    for (auto suffix : suffixes) {
      if (!streams.empty()) streams.push_back('/');
      streams.append(lower).append("@").append(suffix);
    }
  }
  std::string url(trimTrailingSlashes(vc_.wsUrl));
  url.append(path).append("/stream?streams=").append(streams);
  return url;
}

std::string BinanceVenue::snapshotURL(std::string_view nativeSymbol) const {
  std::string url(trimTrailingSlashes(vc_.restUrl));
  url.append("/fapi/v1/depth?symbol=").append(nativeSymbol).append("&limit=1000");
  return url;
}

std::optional<std::string> BinanceVenue::handle(std::string& message, Sink& sink) {
  auto& im = *impl_;
  auto skip = [] {  // the message does not decode
    metrics().binance.skipped.inc();
    return std::nullopt;
  };
  BinMessage& m = im.msg;
  if (!decodeBinMessage(im.reader, message, m) || !m.headOk()) return skip();
  metrics().binance.messages[m.event].inc();
  BinSymbol* state = symbols_.byNative(m.symbol);
  if (!state) return std::nullopt;
  const std::string& canon = state->canonical;

  if (m.event == "depthUpdate") {
    if (m.diffWrong) return skip();
    bool fetch =
        state->syncer.onDiff(DepthDiffView{m.firstId, m.finalId, m.prevId, m.bids, m.asks});
    // Once synced, a sequence gap or a book that stayed crossed asks for a snapshot, and the
    // syncer emptied the book.
    if (fetch) {
      metrics().binanceSequenceGaps.inc();
      metrics().binance.bookResets.inc();
    } else if (auto why = crossedTooLong(state->book, state->native)) {
      log::logf("binance: {} — resynchronising", *why);
      metrics().binance.crossedResyncs.inc();
      metrics().binance.bookResets.inc();
      fetch = state->syncer.resync();
    }
    sink.notify(canon);  // applied, buffered or dropped: the aggregator compares versions
    if (fetch) return canon;
    return std::nullopt;
  }
  if (m.evWrong) return skip();
  const BinEvent& ev = m.ev;
  if (m.event == "aggTrade") {
    // A time past year 2262 does not fit in nanoseconds; the product wraps (as 64-bit integers
    // do on the venue's side of the design) instead of overflowing, which C++ leaves undefined.
    const auto ts =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(ev.tradeTime) * 1'000'000u);
    reportTrade(sink, *state, {ev.price, ev.qty, ev.aggId, ev.buyerMaker ? "sell" : "buy", ts});
  } else if (m.event == "24hrTicker") {
    state->book.touch();
    if (auto vol = parseDecimal(ev.volume)) sink.volume(vc_.name, canon, *vol);
  }
  return std::nullopt;
}

asio::awaitable<Result<BinanceSnapshot>> BinanceVenue::Impl::fetchSnapshot(
    CancelContext& ctx, std::string_view native) {
  metrics().binanceSnapshots.requests.inc();
  auto resp = co_await net::httpGet(ctx, self.snapshotURL(native), kTiming.snapshotLimit,
                                    std::nullopt, net::BodyFor::status200);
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
      if (!co_await sleepFor(*ctx, kTiming.snapshotRetry)) co_return;  // a ban may add to this
      continue;
    }
    bool refetch = s.syncer.onSnapshot(snap->lastUpdateId, snap->bids, snap->asks);
    if (refetch) metrics().binance.bookResets.inc();  // the snapshot did not fit: book emptied
    sink.notify(s.canonical);
    if (!refetch) {
      log::logf("binance: book {} synced (lastUpdateId={})", s.native, snap->lastUpdateId);
      co_return;
    }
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
                                                     FetchQueue& toFetch, Sink& sink) {
  CancelOnExit endsTheLifetime{*cctx};
  std::string message;
  for (;;) {
    if (auto st = co_await conn.read(message, kTiming.venueReadDeadline); !st)
      co_return wrap("read", st.error());
    if (auto fetch = self.handle(message, sink)) {
      toFetch.try_send(boost::system::error_code{}, self.symbols_.byCanonical(*fetch));
    }
  }
}

asio::awaitable<Status> BinanceVenue::connect(CancelPtr ctx, Sink& sink) {
  auto& im = *impl_;
  auto cctx = ctx->child();
  auto ex = co_await asio::this_coro::executor;
  // On the heap: in the coroutine frame it sets off GCC 12's -Wmismatched-new-delete, falsely.
  auto queue = std::make_unique<FetchQueue>(ex, symbols_.routes().size());
  FetchQueue& toFetch = *queue;
  // Declared before the guard below so that it is still registered when the guard cancels.
  CancelContext::Registration watcher;
  CancelOnExit endsTheLifetime{*cctx};

  auto depthDial =
      co_await net::WsConnection::dial(*cctx, streamURL(kDepthPath, kDepthStreams), {});
  if (!depthDial) co_return wrap("dial depth", depthDial.error());
  std::shared_ptr<net::WsConnection> depth = std::move(*depthDial);
  auto marketDial =
      co_await net::WsConnection::dial(*cctx, streamURL(kMarketPath, kMarketStreams), {});
  if (!marketDial) {
    depth->close();
    co_return wrap("dial market", marketDial.error());
  }
  std::shared_ptr<net::WsConnection> market = std::move(*marketDial);

  // The watcher: both connections and the fetch queue close when this lifetime ends or the
  // process stops, so every task of the lifetime ends at once.
  watcher = cctx->onCancel([depth, market, &toFetch] {
    depth->close();
    market->close();
    toFetch.close();
  });
  log::logf("binance: connected — symbols={}", symbols_.routes().size());

  // Only a symbol that receives its native symbol's events is synchronised: one that lost its
  // native symbol to a later one keeps an empty book and never asks for a snapshot.
  for (auto& [native, state] : symbols_.routes()) {
    state->syncer.start();
    metrics().binance.bookResets.inc();
    toFetch.try_send(boost::system::error_code{}, state);
  }

  // The first task to end ends the lifetime, and its result is the lifetime's: a read error, or
  // "cancelled" when the process is stopping (nobody logs that).
  co_return co_await firstToEnd(im.readTask(cctx, *depth, toFetch, sink),
                                im.readTask(cctx, *market, toFetch, sink),
                                im.fetchTask(cctx, toFetch, sink));
}

}  // namespace feed
