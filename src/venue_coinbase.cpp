// The Coinbase Exchange connector: one websocket, four channels for every configured product,
// one book per canonical symbol, trades and 24-hour volumes reported to the sink.
#include "venue_coinbase.h"

#include <chrono>
#include <unordered_map>
#include <vector>

#include "book.h"
#include "json_read.h"
#include "json_writer.h"
#include "metrics.h"
#include "net/ws_client.h"
#include "timing.h"
#include "util/clock.h"
#include "util/decimal.h"
#include "util/log.h"
#include "util/rfc3339.h"
#include "util/text.h"
#include "venue_decode.h"

namespace feed {
namespace {

// ---- Venue facts --------------------------------------------------------------------------

constexpr std::string_view kLabel = "coinbase";
constexpr std::string_view kChannels[] = {"level2_batch", "ticker", "matches", "heartbeat"};

// ---- Decoding -----------------------------------------------------------------------------

// One feed message. Views point into the parser's document and die at the next parse.
//   {"type":"l2update","product_id":"BTC-USD","changes":[["buy","65000.5","0.25"]],"time":"..."}
//   {"type":"match","trade_id":12345,"product_id":"BTC-USD","size":"0.01","price":"65000.5",
//    "side":"sell","time":"2021-04-17T16:43:37.123456Z"}
struct CbMessage {
  std::string_view type, productId, time, message, price, size, side, volume24h;
  std::int64_t tradeId = 0;
  std::vector<TextRow> bids, asks, changes;

  void clear() {
    type = productId = time = message = price = size = side = volume24h = {};
    tradeId = 0;
    bids.clear();
    asks.clear();
    changes.clear();
  }
};

// False when the message is not a well-formed JSON object or a listed member has the wrong
// type: the message is then ignored as a whole. Members it does not list are only checked for
// well-formedness, never converted. A repeated member takes its last value.
bool decodeCbMessage(json::Reader& reader, std::string& text, CbMessage& m) {
  using json::Got;
  m.clear();
  json::od::document doc;
  if (reader.open(text, doc)) return false;
  json::od::object obj;
  if (json::rootObject(doc, obj) != Got::ok) return false;
  bool wrong = false;
  Got g = json::forEachMember(obj, [&](std::string_view key, json::od::value v) {
    Got r = Got::ok;
    if (key == "type")
      r = json::text(v, m.type);
    else if (key == "product_id")
      r = json::text(v, m.productId);
    else if (key == "time")
      r = json::text(v, m.time);
    else if (key == "message")
      r = json::text(v, m.message);
    else if (key == "price")
      r = json::text(v, m.price);
    else if (key == "size")
      r = json::text(v, m.size);
    else if (key == "side")
      r = json::text(v, m.side);
    else if (key == "volume_24h")
      r = json::text(v, m.volume24h);
    else if (key == "trade_id")
      r = json::integer(v, m.tradeId);
    else if (key == "bids")
      r = venue_decode::rows(v, m.bids);
    else if (key == "asks")
      r = venue_decode::rows(v, m.asks);
    else if (key == "changes")
      r = venue_decode::rows(v, m.changes);
    else if (json::skip(v))
      r = Got::malformed;
    if (r == Got::wrongType) wrong = true;
    return r;
  });
  return g == Got::ok && json::finish(doc) == Got::ok && !wrong;
}

}  // namespace

std::int64_t parseTime(std::string_view s) {
  if (!s.empty()) {
    if (auto ns = parseRfc3339(s)) return *ns;
  }
  return wallNanos();
}

// ---- The connector ------------------------------------------------------------------------

struct CoinbaseVenue::Impl {
  Impl(const Config& c, VenueConfig v) : cfg(c), vc(std::move(v)) {}

  const Config& cfg;
  VenueConfig vc;
  std::unordered_map<std::string, std::unique_ptr<OrderBook>> books;
  std::unordered_map<std::string, std::string> toCanon;
  json::Reader reader;  // one per venue: a venue has one connection at a time
  CbMessage msg;

  OrderBook* bookOf(std::string_view product, const std::string*& sym) {
    auto it = toCanon.find(std::string(product));
    if (it == toCanon.end()) return nullptr;
    sym = &it->second;
    auto b = books.find(it->second);
    return b == books.end() ? nullptr : b->second.get();
  }

  void onTrade(const std::string& sym, Sink& sink) {
    auto price = parseDecimal(msg.price);
    auto size = parseDecimal(msg.size);
    if (!price || !size || *price <= 0 || *size <= 0) return;
    Trade t;
    t.venue = vc.name;
    t.symbol = sym;
    t.price = *price;
    t.size = *size;
    t.id = venue_decode::decimalText(msg.tradeId);
    // The feed names the maker's side; the trade is reported from the taker's.
    t.side = msg.side == "buy" ? "sell" : "buy";
    t.ts = parseTime(msg.time);
    sink.trade(t);
  }
};

CoinbaseVenue::CoinbaseVenue(const Config& cfg, VenueConfig vc)
    : impl_(std::make_unique<Impl>(cfg, std::move(vc))) {
  venueMaps(cfg, impl_->vc, impl_->books, impl_->toCanon);
}

CoinbaseVenue::~CoinbaseVenue() = default;

std::string_view CoinbaseVenue::name() const { return impl_->vc.name; }

std::optional<BookView> CoinbaseVenue::book(std::string_view symbol, int depth,
                                            double nearBps) const {
  auto it = impl_->books.find(std::string(symbol));
  if (it == impl_->books.end()) return std::nullopt;
  return it->second->view(depth, nearBps);
}

std::string CoinbaseVenue::subscribeMessage() const {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("channels");
  w.beginArray();
  for (auto ch : kChannels) w.string(ch);
  w.endArray();
  w.key("product_ids");
  w.beginArray();
  for (const auto& [native, canon] : impl_->toCanon) w.string(native);
  w.endArray();
  w.key("type");
  w.string("subscribe");
  w.endObject();
  return out;
}

Status CoinbaseVenue::handle(std::string& message, Sink& sink) {
  auto& m = impl_->msg;
  if (!decodeCbMessage(impl_->reader, message, m)) {
    metrics().coinbase.skipped.inc();
    return {};
  }
  metrics().coinbase.messages[m.type].inc();
  if (m.type == "error") return Error{"server error: " + printableOrQuoted(m.message)};

  const std::string* sym = nullptr;
  OrderBook* book = impl_->bookOf(m.productId, sym);
  if (!book) return {};
  if (m.type == "snapshot") {
    book->applySnapshot(m.bids, m.asks);
    log::logf("coinbase: book {} ready ({} bids, {} asks)", m.productId, m.bids.size(),
              m.asks.size());
    sink.notify(*sym);
  } else if (m.type == "l2update") {
    book->applyChanges(m.changes);
    sink.notify(*sym);  // also when the book was not ready and dropped the changes
  } else if (m.type == "ticker") {
    if (auto vol = parseDecimal(m.volume24h)) sink.volume(impl_->vc.name, *sym, *vol);
  } else if (m.type == "match" || m.type == "last_match") {
    impl_->onTrade(*sym, sink);
  } else if (m.type == "heartbeat") {
    book->touch();
  }
  // Level2 carries no sequence numbers: a crossed book is the only sign of a missed update, and
  // only a new subscription brings the snapshot that repairs it.
  if (auto why = crossedTooLong(*book, m.productId)) {
    metrics().coinbase.crossedResyncs.inc();
    metrics().coinbase.bookResets.inc();
    book->reset();  // known wrong: not published while the connection is made again
    sink.notify(*sym);
    return Error{*why};
  }
  return {};
}

boost::asio::awaitable<Status> CoinbaseVenue::connect(CancelPtr ctx, Sink& sink) {
  auto dialed = co_await net::WsConnection::dial(*ctx, impl_->vc.wsUrl, {});
  if (!dialed) co_return wrap("dial", dialed.error());
  std::unique_ptr<net::WsConnection> ws = std::move(*dialed);

  // The watcher: the connection closes when this attempt ends or the process stops, which
  // makes a pending read fail at once.
  auto cctx = ctx->child();
  auto watcher = cctx->onCancel([conn = ws.get()] { conn->close(); });
  struct CancelOnExit {
    CancelContext& c;
    ~CancelOnExit() { c.cancel(); }
  } cancelOnExit{*cctx};

  std::vector<std::string> native;
  native.reserve(impl_->toCanon.size());
  for (const auto& [n, canon] : impl_->toCanon) native.push_back(n);

  if (auto st = co_await ws->writeText(subscribeMessage(), kTiming.subscribeWrite); !st) {
    co_return wrap("subscribe", st.error());
  }
  for (auto& [sym, book] : impl_->books) book->reset();
  metrics().coinbase.bookResets.add(impl_->books.size());
  log::logf("coinbase: connected — symbols={}", listText(native));

  std::string message;
  for (;;) {
    if (auto st = co_await ws->read(message, kTiming.venueReadDeadline); !st)
      co_return wrap("read", st.error());
    if (auto st = handle(message, sink); !st) co_return st;
  }
}

boost::asio::awaitable<void> CoinbaseVenue::run(CancelPtr ctx, Sink& sink) {
  co_await runWithBackoff(ctx, impl_->cfg, kLabel,
                          [this, &sink](CancelPtr c) { return connect(std::move(c), sink); });
}

}  // namespace feed
