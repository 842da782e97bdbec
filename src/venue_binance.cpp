// The Binance USD-M futures connector. Depth diffs go through one synchroniser per symbol;
// aggregate trades and 24-hour tickers go straight to the sink.
#include "venue_binance.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <charconv>
#include <unordered_map>

#include "binance_sync.h"
#include "book.h"
#include "json_read.h"
#include "metrics.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "timing.h"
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

// ---- Decoding -----------------------------------------------------------------------------
// Member names match exactly: "U" and "u" are different members. Each message is read once:
// the head ("e", "s") and the members of both event records are taken in the same pass, each
// record remembering whether a member it names had the wrong type, so that a member only the
// other record names never costs the message. A repeated member takes its last value, a
// repeated "data" its last object; a wrong type in an event record sticks, as a decoder that
// notes the first type error and reads on would have it.

using json::Got;

// The body of "aggTrade" and "24hrTicker":
//   {"e":"aggTrade","E":1,"s":"BTCUSDT","a":7,"p":"65000.5","q":"0.01","T":1,"m":true}
//   {"e":"24hrTicker","E":1,"s":"BTCUSDT","v":"12345.6", ...}
struct BinEvent {
  std::int64_t aggId = 0;
  std::string_view price, qty, volume;
  std::int64_t tradeTime = 0;  // milliseconds
  bool buyerMaker = false;
};

// One combined-stream message: {"stream":"btcusdt@aggTrade","data":{...}}. Views die at the
// next message.
struct BinMessage {
  bool hasData = false;  // the last "data" is an object
  bool hasEvent = false, hasSymbol = false;
  // The head is read as a map from name to raw text, so only the last "e" and "s" count.
  bool eventWrong = false, symbolWrong = false;
  std::string_view event, symbol;
  BinEvent ev;
  bool evWrong = false;
  // {"e":"depthUpdate","E":1,"T":1,"s":"BTCUSDT","U":157,"u":160,"pu":149,
  //  "b":[["65000.5","0.25"]],"a":[["65001","0"]]}
  std::int64_t firstId = 0, finalId = 0, prevId = 0;
  std::vector<TextRow> bids, asks;
  bool diffWrong = false;

  void clear() {
    hasData = hasEvent = hasSymbol = eventWrong = symbolWrong = evWrong = diffWrong = false;
    event = symbol = {};
    ev = BinEvent{};
    firstId = finalId = prevId = 0;
    bids.clear();
    asks.clear();
  }
  bool headOk() const { return hasData && hasEvent && hasSymbol && !eventWrong && !symbolWrong; }
};

void note(Got g, bool& wrong) {
  if (g == Got::wrongType) wrong = true;
}

// "a" is the aggregate trade ID of a trade and the ask rows of a depth diff: whichever JSON
// type it has is the wrong one for the other record.
Got decodeA(json::od::value v, BinMessage& m) {
  json::od::json_type type;
  if (v.type().get(type)) return Got::malformed;
  if (type == json::od::json_type::null) {
    m.asks.clear();
    bool isNull = false;
    return v.is_null().get(isNull) || !isNull ? Got::malformed : Got::ok;
  }
  if (type == json::od::json_type::array) {
    m.evWrong = true;
    Got g = venue_decode::rows(v, m.asks);
    note(g, m.diffWrong);
    return g;
  }
  m.diffWrong = true;
  Got g = json::integer(v, m.ev.aggId);
  note(g, m.evWrong);
  return g;
}

Got decodeData(json::od::object data, BinMessage& m) {
  m.clear();
  m.hasData = true;
  return json::forEachMember(data, [&](std::string_view key, json::od::value v) {
    Got g = Got::ok;
    if (key == "e") {
      m.hasEvent = true;
      m.event = {};
      g = json::text(v, m.event);
      m.eventWrong = g == Got::wrongType;
    } else if (key == "s") {
      m.hasSymbol = true;
      m.symbol = {};
      g = json::text(v, m.symbol);
      m.symbolWrong = g == Got::wrongType;
    } else if (key == "a") {
      g = decodeA(v, m);
    } else if (key == "p") {
      note(g = json::text(v, m.ev.price), m.evWrong);
    } else if (key == "q") {
      note(g = json::text(v, m.ev.qty), m.evWrong);
    } else if (key == "v") {
      note(g = json::text(v, m.ev.volume), m.evWrong);
    } else if (key == "T") {
      note(g = json::integer(v, m.ev.tradeTime), m.evWrong);
    } else if (key == "m") {
      note(g = json::boolean(v, m.ev.buyerMaker), m.evWrong);
    } else if (key == "U") {
      note(g = json::integer(v, m.firstId), m.diffWrong);
    } else if (key == "u") {
      note(g = json::integer(v, m.finalId), m.diffWrong);
    } else if (key == "pu") {
      note(g = json::integer(v, m.prevId), m.diffWrong);
    } else if (key == "b") {
      note(g = venue_decode::rows(v, m.bids), m.diffWrong);
    } else if (json::skip(v)) {
      g = Got::malformed;
    }
    return g;
  });
}

// False when the text is not well-formed JSON or not an object; m then means nothing.
bool decodeBinMessage(json::Reader& reader, std::string& text, BinMessage& m) {
  m.clear();
  json::od::document doc;
  if (reader.open(text, doc)) return false;
  json::od::object frame;
  if (json::rootObject(doc, frame) != Got::ok) return false;
  Got g = json::forEachMember(frame, [&](std::string_view key, json::od::value v) {
    if (key != "data") return json::skip(v) ? Got::malformed : Got::ok;
    json::od::object data;
    if (v.get_object().get(data)) {
      m.clear();  // a later "data" that is no object hides an earlier one
      return json::skip(v) ? Got::malformed : Got::ok;
    }
    return decodeData(data, m);
  });
  return g == Got::ok && json::finish(doc) == Got::ok;
}

}  // namespace

// Only the first JSON value of the body is read; whatever follows it is not looked at.
Result<BinanceSnapshot> decodeBinanceSnapshot(std::string& body) {
  json::Reader reader;
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  std::string_view first(body.data(), json::firstValueEnd(body));
  json::od::document doc;
  if (auto err = reader.open(first, body.capacity(), doc))
    return Error{simdjson::error_message(err)};
  json::od::object obj;
  if (Got g = json::rootObject(doc, obj); g != Got::ok) {
    return Error{g == Got::wrongType ? "not a JSON object" : "malformed JSON"};
  }
  BinanceSnapshot snap;
  std::vector<TextRow> bids, asks;
  std::string wrong;
  Got g = json::forEachMember(obj, [&](std::string_view key, json::od::value v) {
    Got r = Got::ok;
    if (key == "lastUpdateId")
      r = json::integer(v, snap.lastUpdateId);
    else if (key == "bids")
      r = venue_decode::rows(v, bids);
    else if (key == "asks")
      r = venue_decode::rows(v, asks);
    else if (json::skip(v))
      r = Got::malformed;
    if (r == Got::wrongType && wrong.empty()) wrong = key;
    return r;
  });
  if (g != Got::ok || json::finish(doc) != Got::ok) return Error{"malformed JSON"};
  if (!wrong.empty()) return Error{"member " + wrong + " has the wrong type"};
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
  std::chrono::milliseconds wait = kTiming.snapshotRetry;
  if (httpStatus != 429 && httpStatus != 418) return wait;
  std::int64_t seconds = 0;
  auto [end, ec] =
      std::from_chars(retryAfter.data(), retryAfter.data() + retryAfter.size(), seconds);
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

  boost::asio::awaitable<void> fetchLoop(CancelPtr ctx, std::string canon, Sink& sink);
  boost::asio::awaitable<Result<BinanceSnapshot>> fetchSnapshot(CancelContext& ctx,
                                                                std::string_view native);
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
  // Only a symbol that receives its native symbol's events is synchronised: one that lost its
  // native symbol to a later one keeps an empty book and never asks for a snapshot.
  for (auto& [native, canon] : impl_->toCanon) {
    impl_->syncers.emplace(canon, std::make_unique<BinSyncer>(*impl_->books.at(canon)));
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

BinSyncer* BinanceVenue::syncer(std::string_view symbol) {
  auto it = impl_->syncers.find(std::string(symbol));
  return it == impl_->syncers.end() ? nullptr : it->second.get();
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
  auto skip = [] {  // the message does not decode
    metrics().binance.skipped.inc();
    return std::nullopt;
  };
  BinMessage& m = im.msg;
  if (!decodeBinMessage(im.reader, message, m) || !m.headOk()) return skip();
  metrics().binance.messages[m.event].inc();
  auto canonIt = im.toCanon.find(std::string(m.symbol));
  if (canonIt == im.toCanon.end()) return std::nullopt;
  const std::string& canon = canonIt->second;

  if (m.event == "depthUpdate") {
    if (m.diffWrong) return skip();
    DepthDiff d;
    d.firstId = m.firstId;
    d.finalId = m.finalId;
    d.prevId = m.prevId;
    d.bids = OwnedRows(m.bids);
    d.asks = OwnedRows(m.asks);
    BinSyncer& syncer = *im.syncers.at(canon);
    // Once synced, a sequence gap or a book that stayed crossed asks for a snapshot, and the
    // syncer emptied the book.
    bool fetch = syncer.onDiff(std::move(d));
    if (fetch) {
      metrics().binanceSequenceGaps.inc();
      metrics().binance.bookResets.inc();
    } else if (auto why = crossedTooLong(*im.books.at(canon), im.vc.symbols.at(canon))) {
      log::logf("binance: {} — resynchronising", *why);
      metrics().binance.crossedResyncs.inc();
      metrics().binance.bookResets.inc();
      fetch = syncer.resync();
    }
    sink.notify(canon);  // applied, buffered or dropped: the aggregator compares versions
    if (fetch) return canon;
    return std::nullopt;
  }
  if (m.evWrong) return skip();
  const BinEvent& ev = m.ev;
  if (m.event == "aggTrade") {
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
  } else if (m.event == "24hrTicker") {
    im.books.at(canon)->touch();
    if (auto vol = parseDecimal(ev.volume)) sink.volume(im.vc.name, canon, *vol);
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<BinanceSnapshot>> BinanceVenue::Impl::fetchSnapshot(
    CancelContext& ctx, std::string_view native) {
  metrics().binanceSnapshots.requests.inc();
  auto resp = co_await net::httpGet(ctx, self->snapshotURL(native), kTiming.snapshotLimit,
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

boost::asio::awaitable<void> BinanceVenue::Impl::fetchLoop(CancelPtr ctx, std::string canon,
                                                           Sink& sink) {
  const std::string& native = vc.symbols.at(canon);
  BinSyncer& syncer = *syncers.at(canon);
  for (;;) {
    if (ctx->cancelled()) co_return;
    if (auto left = banLeft(); left > MonoClock::duration::zero()) {
      if (!co_await sleepFor(*ctx, left)) co_return;
      continue;  // the ban may have been extended meanwhile
    }
    auto snap = co_await fetchSnapshot(*ctx, native);
    if (!snap) {
      if (ctx->cancelled()) co_return;
      log::logf("binance: snapshot {}: {}", native, snap.error().text);
      if (!co_await sleepFor(*ctx, kTiming.snapshotRetry)) co_return;  // a ban may add to this
      continue;
    }
    bool refetch = syncer.onSnapshot(snap->lastUpdateId, snap->bids, snap->asks);
    if (refetch) metrics().binance.bookResets.inc();  // the snapshot did not fit: book emptied
    sink.notify(canon);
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
    if (auto st = co_await conn->read(message, kTiming.venueReadDeadline); !st) {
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

  // The watcher: both connections close when this lifetime ends or the process stops.
  watcher = cctx->onCancel([depth, market] {
    depth->close();
    market->close();
  });
  log::logf("binance: connected — symbols={}", im.toCanon.size());

  auto ex = co_await asio::this_coro::executor;
  for (auto& [canon, syncer] : im.syncers) {
    syncer->start();
    metrics().binance.bookResets.inc();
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
