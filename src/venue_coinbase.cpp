// The Coinbase Exchange connector: one websocket, four channels for every configured product,
// one book per canonical symbol, trades and 24-hour volumes reported to the sink.
#include "venue_coinbase.h"

#include <vector>

#include "coinbase_decode.h"
#include "json_read.h"
#include "json_writer.h"
#include "metrics.h"
#include "net/ws_client.h"
#include "timing.h"
#include "util/decimal.h"
#include "util/log.h"
#include "util/text.h"

namespace feed {
namespace {

constexpr std::string_view kChannels[] = {"level2_batch", "ticker", "matches", "heartbeat"};

// Product IDs are matched exactly as configured.
std::string asConfigured(const std::string& native) { return native; }

}  // namespace

// Per-message scratch, reused: a venue has one connection, and so one reader, at a time.
struct CoinbaseVenue::Scratch {
  json::Reader reader;
  CbMessage msg;
};

CoinbaseVenue::CoinbaseVenue(const Config& cfg, VenueConfig vc)
    : Connector(cfg, std::move(vc), VenueKind::coinbase, asConfigured),
      scratch_(std::make_unique<Scratch>()) {}

CoinbaseVenue::~CoinbaseVenue() = default;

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
  for (const auto& [native, state] : symbols_.routes()) w.string(native);
  w.endArray();
  w.key("type");
  w.string("subscribe");
  w.endObject();
  return out;
}

Status CoinbaseVenue::handle(std::string& message, Sink& sink) {
  auto& m = scratch_->msg;
  if (!decodeCbMessage(scratch_->reader, message, m)) {
    metrics().coinbase.skipped.inc();
    return {};
  }
  metrics().coinbase.messages[m.type].inc();
  if (m.type == "error") return Error{"server error: " + printableOrQuoted(m.message)};

  SymbolState* state = symbols_.byNative(m.productId);
  if (!state) return {};
  OrderBook* book = &state->book;
  const std::string* sym = &state->canonical;
  if (m.type == "snapshot") {
    book->applySnapshot(m.bids, m.asks);
    log::logf("coinbase: book {} ready ({} bids, {} asks)", m.productId, m.bids.size(),
              m.asks.size());
    sink.notify(*sym);
  } else if (m.type == "l2update") {
    book->applyChanges(m.changes);
    sink.notify(*sym);  // also when the book was not ready and dropped the changes
  } else if (m.type == "ticker") {
    if (auto vol = parseDecimal(m.volume24h)) sink.volume(vc_.name, *sym, *vol);
  } else if (m.type == "match" || m.type == "last_match") {
    // The feed names the maker's side; the trade is reported from the taker's.
    reportTrade(sink, *state,
                {m.price, m.size, m.tradeId, m.side == "buy" ? "sell" : "buy", parseTime(m.time)});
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
  auto dialed = co_await net::WsConnection::dial(*ctx, vc_.wsUrl, {});
  if (!dialed) co_return wrap("dial", dialed.error());
  std::unique_ptr<net::WsConnection> ws = std::move(*dialed);

  // The watcher: the connection closes when this attempt ends or the process stops, which
  // makes a pending read fail at once.
  auto cctx = ctx->child();
  auto watcher = cctx->onCancel([conn = ws.get()] { conn->close(); });
  CancelOnExit closeOnExit{*cctx};

  std::vector<std::string> native;
  native.reserve(symbols_.routes().size());
  for (const auto& [n, state] : symbols_.routes()) native.push_back(n);

  if (auto st = co_await ws->writeText(subscribeMessage(), kTiming.subscribeWrite); !st) {
    co_return wrap("subscribe", st.error());
  }
  for (auto& [sym, state] : symbols_.records()) state.book.reset();
  metrics().coinbase.bookResets.add(symbols_.records().size());
  log::logf("coinbase: connected — symbols={}", listText(native));

  std::string message;
  for (;;) {
    if (auto st = co_await ws->read(message, kTiming.venueReadDeadline); !st)
      co_return wrap("read", st.error());
    if (auto st = handle(message, sink); !st) co_return st;
  }
}

}  // namespace feed
