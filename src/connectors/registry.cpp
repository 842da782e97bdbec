// The choice of connector by the venue table's kind.
#include "connectors/registry.h"

#include "config/venue_table.h"
#include "connectors/binance.h"
#include "connectors/coinbase.h"
#include "util/text.h"

namespace feed {

Result<std::unique_ptr<Connector>> newVenue(const Config& cfg, const VenueConfig& vc) {
  const VenueFacts* facts = venueFacts(vc.name);
  if (!facts) return Error{"unknown venue " + quote(vc.name)};
  // No default: a row added to the venue table without a connector here is a -Wswitch warning.
  switch (facts->kind) {
    case VenueKind::coinbase:
      return std::unique_ptr<Connector>(std::make_unique<CoinbaseVenue>(cfg, vc));
    case VenueKind::binanceFutures:
      return std::unique_ptr<Connector>(std::make_unique<BinanceVenue>(cfg, vc));
  }
  return Error{"unknown venue " + quote(vc.name)};  // a kind outside the enumeration
}

}  // namespace feed
