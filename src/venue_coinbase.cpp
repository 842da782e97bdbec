// The Coinbase Exchange connector: one websocket, four channels for every configured product,
// one book per canonical symbol, trades and 24-hour volumes reported to the sink.
#include "venue_coinbase.h"

#include <simdjson.h>

#include <chrono>
#include <unordered_map>
#include <vector>

#include "book.h"
#include "json_writer.h"
#include "metrics.h"
#include "net/ws_client.h"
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
constexpr auto kReadDeadline = std::chrono::seconds(30);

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

// False when the message is not a JSON object or a listed member has the wrong type: the
// message is then ignored as a whole. A repeated member takes its last value.
bool decodeCbMessage(simdjson::dom::parser& parser, const std::string& text, CbMessage& m) {
  m.clear();
  simdjson::dom::object obj;
  if (parser.parse(text.data(), text.size(), false).get(obj)) return false;
  for (auto [key, value] : obj) {
    bool ok = true;
    if (key == "type") ok = venue_decode::text(value, m.type);
    else if (key == "product_id") ok = venue_decode::text(value, m.productId);
    else if (key == "time") ok = venue_decode::text(value, m.time);
    else if (key == "message") ok = venue_decode::text(value, m.message);
    else if (key == "price") ok = venue_decode::text(value, m.price);
    else if (key == "size") ok = venue_decode::text(value, m.size);
    else if (key == "side") ok = venue_decode::text(value, m.side);
    else if (key == "volume_24h") ok = venue_decode::text(value, m.volume24h);
    else if (key == "trade_id") ok = venue_decode::integer(value, m.tradeId);
    else if (key == "bids") ok = venue_decode::rows(value, m.bids);
    else if (key == "asks") ok = venue_decode::rows(value, m.asks);
    else if (key == "changes") ok = venue_decode::rows(value, m.changes);
    if (!ok) return false;
  }
  return true;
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
  simdjson::dom::parser parser;  // one per venue: a venue has one connection at a time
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
  if (message.capacity() < message.size() + simdjson::SIMDJSON_PADDING) {
    message.reserve(message.size() + simdjson::SIMDJSON_PADDING);
  }
  if (!decodeCbMessage(impl_->parser, message, m)) {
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
    sink.notify();
  } else if (m.type == "l2update") {
    book->applyChanges(m.changes);
    sink.notify();  // also when the book was not ready and dropped the changes
  } else if (m.type == "ticker") {
    if (auto vol = parseDecimal(m.volume24h)) sink.volume(impl_->vc.name, *sym, *vol);
  } else if (m.type == "match" || m.type == "last_match") {
    impl_->onTrade(*sym, sink);
  } else if (m.type == "heartbeat") {
    book->touch();
  }
  return {};
}

boost::asio::awaitable<Status> CoinbaseVenue::connect(CancelPtr ctx, Sink& sink) {
  auto dialed = co_await net::WsConnection::dial(*ctx, impl_->vc.wsUrl, {});
  if (!dialed) co_return wrap("dial", dialed.error);
  std::unique_ptr<net::WsConnection> ws = std::move(dialed.conn);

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

  if (auto st = co_await ws->writeText(subscribeMessage(), std::chrono::seconds(5)); !st) {
    co_return wrap("subscribe", st.error());
  }
  for (auto& [sym, book] : impl_->books) book->reset();
  metrics().coinbase.bookResets.add(impl_->books.size());
  log::logf("coinbase: connected — symbols={}", listText(native));

  std::string message;
  for (;;) {
    if (auto st = co_await ws->read(message, kReadDeadline); !st) co_return wrap("read", st.error());
    if (auto st = handle(message, sink); !st) co_return st;
  }
}

boost::asio::awaitable<void> CoinbaseVenue::run(CancelPtr ctx, Sink& sink) {
  co_await runWithBackoff(ctx, impl_->cfg, kLabel,
                          [this, &sink](CancelPtr c) { return connect(std::move(c), sink); });
}

}  // namespace feed
