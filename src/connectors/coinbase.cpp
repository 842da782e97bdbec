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
  log::logf("coinbase: connected — symbols={}", listText(native));

  std::string message;
  for (;;) {
    if (auto st = co_await ws->read(message, kTiming.venueReadDeadline); !st)
      co_return wrap("read", st.error());
    sink.received(ws->lastReadAt());
    auto handled = handler_.handle(message, sink);
    sink.handled();
    if (!handled.status) co_return handled.status;
  }
}

}  // namespace feed
