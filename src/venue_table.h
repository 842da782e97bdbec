// The venues this service knows: one row each. Configuration checks names and fills in default
// endpoints from it, and the connector factory switches over its kind, so a venue added here
// without a connector is a compiler warning rather than a name that validates and then fails.
#pragma once

#include <string_view>

namespace feed {

enum class VenueKind { coinbase, binanceFutures };

struct VenueFacts {
  VenueKind kind;
  std::string_view name;     // as written under `venues:` in the configuration
  std::string_view label;    // the prefix of the connector's log lines and its reconnect metric
  std::string_view wsUrl;    // default `ws_url`
  std::string_view restUrl;  // default `rest_url`; empty when the venue needs none
};

inline constexpr VenueFacts kVenueTable[] = {
    {VenueKind::coinbase, "coinbase", "coinbase", "wss://ws-feed.exchange.coinbase.com", ""},
    {VenueKind::binanceFutures, "binance_futures", "binance", "wss://fstream.binance.com",
     "https://fapi.binance.com"},
};

// The row of the venue named exactly name; nullptr for an unknown name.
constexpr const VenueFacts* venueFacts(std::string_view name) {
  for (const auto& v : kVenueTable)
    if (v.name == name) return &v;
  return nullptr;
}

}  // namespace feed
