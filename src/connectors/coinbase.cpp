// The Coinbase Exchange connector: one websocket, four channels for every configured product;
// what the messages mean is the handler's.
#include "connectors/coinbase.h"

#include <string>
#include <vector>

#include "net/ws_client.h"
#include "util/log.h"
#include "util/text.h"

namespace feed {

CoinbaseVenue::CoinbaseVenue(const Config& cfg, VenueConfig vc)
    : ConnectorFor(cfg, std::move(vc), VenueKind::coinbase) {}

boost::asio::awaitable<Status> CoinbaseVenue::connect(CancelPtr ctx, Sink& sink) {
  auto dialed =
      co_await net::WsConnection::dial(*ctx, vc_.wsUrl, {}, std::nullopt, venueWsLimits());
  if (!dialed) co_return wrap("dial", dialed.error());
  std::unique_ptr<net::WsConnection> ws = std::move(*dialed);
  recordEvent(record::kConnected, record::withoutCredentials(vc_.wsUrl));

  // The watcher: the connection closes when this attempt ends or the process stops, which
  // makes a pending read fail at once.
  auto cctx = ctx->child();
  auto watcher = cctx->onCancel([conn = ws.get()] { conn->close(); });
  CancelOnExit closeOnExit{*cctx};

  std::vector<std::string> native;
  native.reserve(handler_.symbols().routes().size());
  for (const auto& [n, state] : handler_.symbols().routes()) native.push_back(n);

  if (auto st = co_await ws->writeText(handler_.subscribeMessage(), kTiming.subscribeWrite); !st) {
    co_return wrap("subscribe", st.error());
  }
  handler_.resetBooks();
  recordEvent(record::kSubscribed);
  log::logf("coinbase: connected — symbols={}", listText(native));

  std::string message;
  for (;;) {
    if (auto st = co_await ws->read(message, kTiming.venueReadDeadline); !st)
      co_return wrap("read", st.error());
    if (recorder_) recorder_->message(vc_.name, "ws", ws->lastMessageBinary(), message);
    sink.received(ws->lastReadAt());
    auto handled = handler_.handle(message, sink);
    sink.handled();
    if (!handled.status) co_return handled.status;
  }
}

// A lifetime's start empties the books as the live one does; a message that ended the live
// connection (an error, a book that stayed crossed) is followed in the recording by that
// lifetime's end and the next one's start.
void CoinbaseVenue::replay(record::Record& r, Sink& sink) {
  switch (r.kind) {
    case record::Kind::text:
    case record::Kind::binary:
      replayMessage(r.data, sink);
      break;
    case record::Kind::event:
      if (r.name == record::kSubscribed) handler_.resetBooks();
      break;
    case record::Kind::rest:
      break;
  }
}

}  // namespace feed
