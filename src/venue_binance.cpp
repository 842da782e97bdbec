// The Binance USD-M futures connector. Depth diffs go through one synchroniser per symbol;
// aggregate trades and 24-hour tickers go straight to the sink.
#include "venue_binance.h"

#include <simdjson.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cctype>
#include <charconv>
#include <unordered_map>

#include "binance_sync.h"
#include "book.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "util/decimal.h"
#include "util/log.h"
#include "util/queue.h"
#include "util/timer.h"
#include "venue_decode.h"

namespace feed {
namespace {

// ---- Venue facts --------------------------------------------------------------------------

constexpr std::string_view kLabel = "binance";
constexpr std::string_view kDepthPath = "/public";
constexpr std::string_view kMarketPath = "/market";
const std::vector<std::string_view> kDepthStreams = {"depth@100ms"};
const std::vector<std::string_view> kMarketStreams = {"aggTrade", "ticker"};
constexpr auto kReadDeadline = std::chrono::seconds(30);
constexpr auto kSnapshotLimit = std::chrono::seconds(10);
constexpr auto kSnapshotRetry = std::chrono::seconds(1);

// ---- Decoding -----------------------------------------------------------------------------
// Member names match exactly: "U" and "u" are different members.

using simdjson::dom::element;

// The body of "aggTrade" and "24hrTicker":
//   {"e":"aggTrade","E":1,"s":"BTCUSDT","a":7,"p":"65000.5","q":"0.01","T":1,"m":true}
//   {"e":"24hrTicker","E":1,"s":"BTCUSDT","v":"12345.6", ...}
struct BinEvent {
  std::int64_t aggId = 0;
  std::string_view price, qty, volume;
  std::int64_t tradeTime = 0;  // milliseconds
  bool buyerMaker = false;
};

bool decodeEvent(simdjson::dom::object obj, BinEvent& ev) {
  for (auto [key, value] : obj) {
    bool ok = true;
    if (key == "a") ok = venue_decode::integer(value, ev.aggId);
    else if (key == "p") ok = venue_decode::text(value, ev.price);
    else if (key == "q") ok = venue_decode::text(value, ev.qty);
    else if (key == "v") ok = venue_decode::text(value, ev.volume);
    else if (key == "T") ok = venue_decode::integer(value, ev.tradeTime);
    else if (key == "m") ok = value.is_null() || value.get(ev.buyerMaker) == simdjson::SUCCESS;
    if (!ok) return false;
  }
  return true;
}

// {"e":"depthUpdate","E":1,"T":1,"s":"BTCUSDT","U":157,"u":160,"pu":149,
//  "b":[["65000.5","0.25"]],"a":[["65001","0"]]}
bool decodeDepthDiff(simdjson::dom::object obj, std::vector<TextRow>& bids,
                     std::vector<TextRow>& asks, DepthDiff& d) {
  bids.clear();
  asks.clear();
  for (auto [key, value] : obj) {
    bool ok = true;
    if (key == "U") ok = venue_decode::integer(value, d.firstId);
    else if (key == "u") ok = venue_decode::integer(value, d.finalId);
    else if (key == "pu") ok = venue_decode::integer(value, d.prevId);
    else if (key == "b") ok = venue_decode::rows(value, bids);
    else if (key == "a") ok = venue_decode::rows(value, asks);
    if (!ok) return false;
  }
  d.bids = OwnedRows(bids);
  d.asks = OwnedRows(asks);
  return true;
}

// The event's "e" and "s", both texts; anything else makes the message unusable.
struct BinHead {
  std::string_view event, symbol;
};

bool parseBinHead(simdjson::dom::object obj, BinHead& head) {
  element e, s;
  if (obj["e"].get(e) || obj["s"].get(s)) return false;
  return venue_decode::text(e, head.event) && venue_decode::text(s, head.symbol);
}

}  // namespace

Result<Snapshot> decodeSnapshot(std::string& body) {
  simdjson::dom::parser parser;
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::object obj;
  if (auto err = parser.parse(body.data(), body.size(), false).get(obj)) {
    return Error{simdjson::error_message(err)};
  }
  Snapshot snap;
  std::vector<TextRow> bids, asks;
  for (auto [key, value] : obj) {
    bool ok = true;
    if (key == "lastUpdateId") ok = venue_decode::integer(value, snap.lastUpdateId);
    else if (key == "bids") ok = venue_decode::rows(value, bids);
    else if (key == "asks") ok = venue_decode::rows(value, asks);
    if (!ok) return Error{"member " + std::string(key) + " has the wrong type"};
  }
  snap.bids = OwnedRows(bids);
  snap.asks = OwnedRows(asks);
  return snap;
}

namespace {

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::chrono::milliseconds snapshotRetryDelay(int httpStatus, std::string_view retryAfter) {
  std::chrono::milliseconds wait = kSnapshotRetry;
  if (httpStatus != 429 && httpStatus != 418) return wait;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(retryAfter.data(), retryAfter.data() + retryAfter.size(), seconds);
  if (ec != std::errc() || end != retryAfter.data() + retryAfter.size()) return wait;
  // Bans last days at most; a larger value is a broken header, not a reason to stop for years.
  constexpr std::int64_t kMaxSeconds = 3 * 24 * 3600;
  seconds = std::min(seconds, kMaxSeconds);
  return std::max<std::chrono::milliseconds>(wait, std::chrono::seconds(seconds));
}

// ---- The connector ------------------------------------------------------------------------

struct BinanceVenue::Impl {
  Impl(const Config& c, VenueConfig v) : cfg(c), vc(std::move(v)) {}

  const Config& cfg;
  VenueConfig vc;
  std::unordered_map<std::string, std::unique_ptr<OrderBook>> books;
  std::unordered_map<std::string, std::unique_ptr<BinSyncer>> syncers;
  std::unordered_map<std::string, std::string> toCanon;  // upper-case native -> canonical
  // Per-message scratch, reused (one reader runs handle at a time on a single-threaded context).
  simdjson::dom::parser parser;
  std::vector<TextRow> bidRows, askRows;

  boost::asio::awaitable<void> fetchLoop(CancelPtr ctx, std::string canon, Sink& sink);
  boost::asio::awaitable<Result<Snapshot>> fetchSnapshot(CancelContext& ctx,
                                                        std::string_view native,
                                                        std::chrono::milliseconds& retryWait);
  boost::asio::awaitable<void> readLoop(CancelPtr cctx, std::shared_ptr<net::WsConnection> conn,
                                        std::shared_ptr<BoundedQueue<Error>> results, Sink& sink);
  BinanceVenue* self = nullptr;
};

BinanceVenue::BinanceVenue(const Config& cfg, VenueConfig vc)
    : impl_(std::make_unique<Impl>(cfg, std::move(vc))) {
  impl_->self = this;
  std::unordered_map<std::string, std::string> nativeToCanon;
  venueMaps(cfg, impl_->vc, impl_->books, nativeToCanon);
  for (auto& [native, canon] : nativeToCanon) impl_->toCanon[upperCase(native)] = canon;
  for (auto& [canon, book] : impl_->books) {
    impl_->syncers.emplace(canon, std::make_unique<BinSyncer>(*book));
  }
}

BinanceVenue::~BinanceVenue() = default;

std::string_view BinanceVenue::name() const { return impl_->vc.name; }

std::optional<BookView> BinanceVenue::book(std::string_view symbol, int depth,
                                           double nearBps) const {
  auto it = impl_->books.find(std::string(symbol));
  if (it == impl_->books.end()) return std::nullopt;
  return it->second->view(depth, nearBps);
}

std::string BinanceVenue::streamURL(std::string_view path,
                                    const std::vector<std::string_view>& suffixes) const {
  std::string streams;
  for (const auto& [native, canon] : impl_->toCanon) {
    std::string lower = lowerCase(native);
    for (auto suffix : suffixes) {
      if (!streams.empty()) streams.push_back('/');
      streams.append(lower).append("@").append(suffix);
    }
  }
  std::string url(trimTrailingSlashes(impl_->vc.wsUrl));
  url.append(path).append("/stream?streams=").append(streams);
  return url;
}

std::string BinanceVenue::snapshotURL(std::string_view nativeSymbol) const {
  std::string url(trimTrailingSlashes(impl_->vc.restUrl));
  url.append("/fapi/v1/depth?symbol=").append(nativeSymbol).append("&limit=1000");
  return url;
}

std::optional<std::string> BinanceVenue::handle(std::string& message, Sink& sink) {
  auto& im = *impl_;
  message.reserve(message.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::object frame, data;
  if (im.parser.parse(message.data(), message.size(), false).get(frame)) return std::nullopt;
  if (frame["data"].get(data)) return std::nullopt;  // absent, null or not an object
  BinHead head;
  if (!parseBinHead(data, head)) return std::nullopt;
  auto canonIt = im.toCanon.find(std::string(head.symbol));
  if (canonIt == im.toCanon.end()) return std::nullopt;
  const std::string& canon = canonIt->second;

  if (head.event == "depthUpdate") {
    DepthDiff d;
    if (!decodeDepthDiff(data, im.bidRows, im.askRows, d)) return std::nullopt;
    bool fetch = im.syncers.at(canon)->onDiff(std::move(d));
    sink.notify();  // applied, buffered or dropped: the aggregator compares versions
    if (fetch) return canon;
    return std::nullopt;
  }
  BinEvent ev;
  if (!decodeEvent(data, ev)) return std::nullopt;
  if (head.event == "aggTrade") {
    auto price = parseDecimal(ev.price);
    auto qty = parseDecimal(ev.qty);
    if (!price || !qty || *price <= 0 || *qty <= 0) return std::nullopt;
    Trade t;
    t.venue = im.vc.name;
    t.symbol = canon;
    t.price = *price;
    t.size = *qty;
    t.id = venue_decode::decimalText(ev.aggId);
    t.side = ev.buyerMaker ? "sell" : "buy";
    // A time past year 2262 does not fit in nanoseconds; the product wraps (as 64-bit integers
    // do on the venue's side of the design) instead of overflowing, which C++ leaves undefined.
    t.ts = static_cast<std::int64_t>(static_cast<std::uint64_t>(ev.tradeTime) * 1'000'000u);
    sink.trade(t);
  } else if (head.event == "24hrTicker") {
    im.books.at(canon)->touch();
    if (auto vol = parseDecimal(ev.volume)) sink.volume(im.vc.name, canon, *vol);
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<Snapshot>> BinanceVenue::Impl::fetchSnapshot(
    CancelContext& ctx, std::string_view native, std::chrono::milliseconds& retryWait) {
  retryWait = kSnapshotRetry;
  auto resp = co_await net::httpGet(ctx, self->snapshotURL(native), kSnapshotLimit);
  if (!resp) co_return resp.error();
  if (resp->status != 200) {
    retryWait = snapshotRetryDelay(resp->status, resp->retryAfter);
    co_return Error{"HTTP " + std::to_string(resp->status)};
  }
  auto snap = decodeSnapshot(resp->body);
  if (!snap) co_return wrap("decode", snap.error());
  co_return std::move(*snap);
}

boost::asio::awaitable<void> BinanceVenue::Impl::fetchLoop(CancelPtr ctx, std::string canon,
                                                           Sink& sink) {
  const std::string& native = vc.symbols.at(canon);
  BinSyncer& syncer = *syncers.at(canon);
  for (;;) {
    if (ctx->cancelled()) co_return;
    std::chrono::milliseconds retryWait{};
    auto snap = co_await fetchSnapshot(*ctx, native, retryWait);
    if (!snap) {
      if (ctx->cancelled()) co_return;
      log::logf("binance: snapshot {}: {}", native, snap.error().text);
      if (!co_await sleepFor(*ctx, retryWait)) co_return;
      continue;
    }
    bool refetch = syncer.onSnapshot(snap->lastUpdateId, snap->bids, snap->asks);
    sink.notify();
    if (!refetch) {
      log::logf("binance: book {} synced (lastUpdateId={})", native, snap->lastUpdateId);
      co_return;
    }
  }
}

// Reads one connection until a read fails; the error goes to results.
boost::asio::awaitable<void> BinanceVenue::Impl::readLoop(
    CancelPtr cctx, std::shared_ptr<net::WsConnection> conn,
    std::shared_ptr<BoundedQueue<Error>> results, Sink& sink) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::string message;
  for (;;) {
    if (auto st = co_await conn->read(message, kReadDeadline); !st) {
      results->tryPush(wrap("read", st.error()));
      co_return;
    }
    if (auto fetch = self->handle(message, sink)) {
      boost::asio::co_spawn(ex, fetchLoop(cctx, *fetch, sink), boost::asio::detached);
    }
  }
}

boost::asio::awaitable<Status> BinanceVenue::connect(CancelPtr ctx, Sink& sink) {
  namespace asio = boost::asio;
  auto& im = *impl_;
  auto cctx = ctx->child();
  // Declared before the guard below so that it is still registered when the guard cancels:
  // the other connection must close when this lifetime ends, or its read task would go on
  // feeding the next lifetime's synchronisers.
  CancelContext::Registration watcher;
  struct CancelOnExit {
    CancelContext& c;
    ~CancelOnExit() { c.cancel(); }
  } cancelOnExit{*cctx};

  auto depthDial = co_await net::WsConnection::dial(*cctx, streamURL(kDepthPath, kDepthStreams), {});
  if (!depthDial) co_return wrap("dial depth", depthDial.error);
  std::shared_ptr<net::WsConnection> depth = std::move(depthDial.conn);
  auto marketDial =
      co_await net::WsConnection::dial(*cctx, streamURL(kMarketPath, kMarketStreams), {});
  if (!marketDial) {
    depth->close();
    co_return wrap("dial market", marketDial.error);
  }
  std::shared_ptr<net::WsConnection> market = std::move(marketDial.conn);

  // The watcher: both connections close when this lifetime ends or the process stops.
  watcher = cctx->onCancel([depth, market] {
    depth->close();
    market->close();
  });
  log::logf("binance: connected — symbols={}", im.toCanon.size());

  auto ex = co_await asio::this_coro::executor;
  for (auto& [canon, syncer] : im.syncers) {
    syncer->start();
    asio::co_spawn(ex, im.fetchLoop(cctx, canon, sink), asio::detached);
  }

  // Each read task leaves its error here; the first one ends the lifetime.
  auto results = std::make_shared<BoundedQueue<Error>>(2);
  asio::co_spawn(ex, im.readLoop(cctx, depth, results, sink), asio::detached);
  asio::co_spawn(ex, im.readLoop(cctx, market, results, sink), asio::detached);
  auto first = co_await results->receive(*cctx);
  if (!first) co_return Error{"cancelled"};  // the process is stopping; nobody logs this
  co_return *first;
}

boost::asio::awaitable<void> BinanceVenue::run(CancelPtr ctx, Sink& sink) {
  co_await runWithBackoff(ctx, impl_->cfg, kLabel,
                          [this, &sink](CancelPtr c) { return connect(std::move(c), sink); });
}

}  // namespace feed
